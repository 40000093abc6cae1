// KORVANDEL: converts a file of length-prefixed records into a file that holds
// only the records' data. Entry and run driver.
#include "korvandel_version.h"
#include "platform.hpp"
#include "record_copy.hpp"

#define MSG_USAGE KORVANDEL_PRODUCT " inputfile outputfile \n"
#define MSG_VERSION KORVANDEL_COPYRIGHT ", Version " KORVANDEL_VERSION_TEXT " (" KORVANDEL_BUILD_TEXT ") \n"
#define MSG_RESULT "R\xE9sultat KORVANDEL  %s %s = %d\n"

#ifdef _WIN32
// The wide argument vector: the narrow one holds the command line in the
// ANSI code page, where a name in another script is lost.
extern "C" int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    bool ready = platform_start();
    platform_print(MSG_USAGE);
    platform_print(MSG_VERSION);
    if (argc != 3) {
        return RUN_STATUS_USAGE;
    }

    // Without its standard descriptors the process could hand one to a data
    // file, where console text would land: no file is opened then.
    int run_status = ready ? RUN_STATUS_OK : RUN_STATUS_OPEN;
    int input_fd = -1;
    int output_fd = -1;

    // The stages run in order, each one only while the run status is still 0.
    if (run_status == RUN_STATUS_OK) {
        input_fd = platform_open_input(argv[1]);
        if (input_fd < 0) {
            run_status = RUN_STATUS_OPEN;
        }
    }
    if (run_status == RUN_STATUS_OK) {
        output_fd = platform_open_output(argv[2], input_fd);
        if (output_fd < 0) {
            run_status = RUN_STATUS_OPEN;
        }
    }
    long long end_offset = 0;
    if (run_status == RUN_STATUS_OK) {
        run_status = copy_stage(input_fd, output_fd, &end_offset);
    }

    if (input_fd >= 0) {
        platform_close(input_fd);
    }
    // Some file systems report a write they deferred and lost only when the
    // file is closed: a copy that was whole until then has failed.
    if (output_fd >= 0 && !platform_close(output_fd) && run_status == RUN_STATUS_OK) {
        run_status = report_write_failure(end_offset);
    }
    char shown_input[PLATFORM_CONSOLE_PATH_SIZE];
    char shown_output[PLATFORM_CONSOLE_PATH_SIZE];
    platform_print(MSG_RESULT, platform_console_path(argv[1], shown_input, sizeof shown_input),
                   platform_console_path(argv[2], shown_output, sizeof shown_output), run_status);
    return run_status;
}

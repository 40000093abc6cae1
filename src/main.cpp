// KORVANDEL: converts a file of length-prefixed records into a file that holds
// only the records' data. Entry and run driver.
#include <cstdio>

#include "platform.hpp"
#include "record_copy.hpp"

#define MSG_USAGE "KORVANDEL inputfile outputfile \n"
#define MSG_VERSION "Copyright (c) 2026 les auteurs de KORVANDEL, Version 1.00 (01) \n"
#define MSG_RESULT "R\xE9sultat KORVANDEL  %s %s = %d\n"

int main(int argc, char** argv) {
    platform_start();
    std::fputs(MSG_USAGE, stdout);
    std::fputs(MSG_VERSION, stdout);
    if (argc != 3) {
        return RUN_STATUS_USAGE;
    }

    int run_status = RUN_STATUS_OK;
    int input_fd = -1;
    int output_fd = -1;
    bool input_open = false;
    bool output_open = false;

    // Each stage runs only while the run status is still 0.
    for (int stage = 0; stage < 3 && run_status == RUN_STATUS_OK; ++stage) {
        switch (stage) {
        case 0:
            input_fd = platform_open_input(argv[1]);
            input_open = input_fd >= 0;
            if (!input_open) {
                run_status = RUN_STATUS_OPEN;
            }
            break;
        case 1:
            output_fd = platform_open_output(argv[2], input_fd);
            output_open = output_fd >= 0;
            if (!output_open) {
                run_status = RUN_STATUS_OPEN;
            }
            break;
        default:
            run_status = copy_stage(input_fd, output_fd);
            break;
        }
    }

    if (input_open) {
        platform_close(input_fd);
    }
    if (output_open) {
        platform_close(output_fd);
    }
    std::printf(MSG_RESULT, argv[1], argv[2], run_status);
    return run_status;
}

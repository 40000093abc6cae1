// The batch itself, behind each system's entry (main, wmain).
#ifndef KORVANDEL_BATCH_MAIN_HPP
#define KORVANDEL_BATCH_MAIN_HPP

namespace kb {

// argv in the system's bytes (POSIX) or in UTF-8 (Windows).
int batch_main(int argc, char** argv);

}  // namespace kb

#endif

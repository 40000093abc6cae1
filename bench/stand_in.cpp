// A stand-in for korvandel that opens no file: it prints the console text of a
// run that converted its input (the banner and the result line) and exits 0,
// so that a batch of it measures the batch alone.
//   stand_in INPUT OUTPUT
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 255;
    }
    std::string text =
        "KORVANDEL inputfile outputfile \n"
        "Copyright (c) 2026 les auteurs de KORVANDEL, Version 1.00 (01) \n"
        "R\xe9sultat KORVANDEL  ";
    text += argv[1];
    text += ' ';
    text += argv[2];
    text += " = 0\n";
    return write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

/* The product's name, version and copyright: the banner and the Windows
   version resource are built from these. Plain C preprocessor text, so that
   the resource compiler reads it too. The CMake project version must be
   KORVANDEL_VERSION_TEXT (checked at configure). */
#ifndef KORVANDEL_VERSION_H
#define KORVANDEL_VERSION_H

#define KORVANDEL_PRODUCT "KORVANDEL"
#define KORVANDEL_COPYRIGHT "Copyright (c) 2026 les auteurs de KORVANDEL"
#define KORVANDEL_VERSION_TEXT "1.00"
#define KORVANDEL_BUILD_TEXT "01"
/* The same version as four numbers, for the version resource. */
#define KORVANDEL_VERSION_NUMBERS 1, 0, 0, 1

#endif

// Files compiled into the program: the assembler copies their bytes in (.incbin), so they are never
// read at run time. The build names the file's path in a definition (parvolet_embed_file in
// parvolet/CMakeLists.txt).
#pragma once

// At namespace scope: `symbol`_begin and `symbol`_end bound the bytes of the file at `path`.
#define PARVOLET_EMBED_FILE(symbol, path)                                          \
    __asm__(".section .rodata\n" #symbol "_begin:\n.incbin \"" path "\"\n" #symbol \
            "_end:\n.previous\n");                                                 \
    extern "C" const char symbol##_begin[];                                        \
    extern "C" const char symbol##_end[]

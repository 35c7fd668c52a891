# Writes OUTPUT, a C++ source defining `const char* const SPEECH_PAGE` that
# holds the text of INPUT, so the page is part of the program.
file(READ ${INPUT} page)
if(page MATCHES "\\)PAGE\"")
  message(FATAL_ERROR "${INPUT} contains the raw string's end marker")
endif()
file(WRITE ${OUTPUT} "// Generated from tools/server/page/index.html by embed_page.cmake.\n"
                     "#include \"server/speech_page.h\"\n\n"
                     "const char* const SPEECH_PAGE = R\"PAGE(${page})PAGE\";\n")

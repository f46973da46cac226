# orvanta_embed(<target> <symbol> <file>): links <file>'s bytes into <target> as
# `extern const unsigned char <symbol>[]` / `<symbol>_end[]`. The assembler's .incbin keeps
# multi-megabyte blobs out of the C++ compiler.
function(orvanta_embed target symbol file)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.S")
  file(WRITE "${asm}.in"
    ".section .rodata.${symbol},\"a\"\n"
    ".global ${symbol}\n.global ${symbol}_end\n.balign 16\n"
    "${symbol}:\n.incbin \"${file}\"\n${symbol}_end:\n.byte 0\n"
    ".section .note.GNU-stack,\"\",@progbits\n")
  configure_file("${asm}.in" "${asm}" COPYONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}" LANGUAGE ASM)
  target_sources(${target} PRIVATE "${asm}")
endfunction()

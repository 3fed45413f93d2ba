# vyn_test_packs(TARGET DIR GENERATOR SCRIPT COMMENT [ARGS ...] [DEPENDS ...])
# Test model packs: GENERATOR dumps its graphs into DIR/graphs, then
# tools/SCRIPT packs them into DIR (with the pack key file where one is set),
# rewritten whenever the generator, the pack writer or the key format
# changes. TARGET is the custom target the tests depend on.
include_guard(GLOBAL)

function(vyn_test_packs)
  cmake_parse_arguments(P "" "TARGET;DIR;GENERATOR;SCRIPT;COMMENT" "ARGS;DEPENDS" ${ARGN})
  set(key_args)
  if(VYN_PACK_KEY_FILE)
    set(key_args --key-file ${VYN_PACK_KEY_FILE})
  endif()
  set(tools ${PROJECT_SOURCE_DIR}/tools)
  file(GLOB pack_writer CONFIGURE_DEPENDS ${tools}/modelpack/*.py)
  add_custom_command(
    OUTPUT ${P_DIR}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${P_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${P_DIR}/graphs
    COMMAND ${P_GENERATOR} ${P_DIR}/graphs
    COMMAND /usr/bin/python3 ${tools}/${P_SCRIPT} --graphs ${P_DIR}/graphs ${P_ARGS}
            --out ${P_DIR} ${key_args}
    COMMAND ${CMAKE_COMMAND} -E touch ${P_DIR}/stamp
    DEPENDS ${P_GENERATOR} ${tools}/${P_SCRIPT} ${pack_writer} ${P_DEPENDS}
            ${PROJECT_SOURCE_DIR}/sdk/core/model/include/sdk/model/pack_format.h ${VYN_PACK_KEY_FILE}
    COMMENT "${P_COMMENT}"
    VERBATIM)
  add_custom_target(${P_TARGET} DEPENDS ${P_DIR}/stamp)
endfunction()

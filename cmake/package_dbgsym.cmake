# Run by cpack once the package's files are staged and before the package is built
# (CPACK_PRE_BUILD_SCRIPTS): strips the programs in the stage and writes their debug symbols as
# the package's -dbgsym package beside it (packaging/debian/make-dbgsym).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
set(stage ${CPACK_TEMPORARY_DIRECTORY}/ALL_COMPONENTS_IN_ONE)
if(NOT IS_DIRECTORY ${stage})
    message(FATAL_ERROR "no staged package at ${stage}")
endif()
execute_process(COMMAND ${CPACK_KVN3_MAKE_DBGSYM} ${stage} ${CPACK_PACKAGE_DIRECTORY}
                        ${CPACK_DEBIAN_PACKAGE_NAME} ${CPACK_KVN3_DEB_VERSION}
                        "${CPACK_PACKAGE_CONTACT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the debug-symbols package was not made (${CPACK_KVN3_MAKE_DBGSYM}: ${rc})")
endif()
message(STATUS "CPack: - debug symbols: ${CPACK_PACKAGE_DIRECTORY}/${CPACK_DEBIAN_PACKAGE_NAME}-dbgsym_${CPACK_KVN3_DEB_VERSION}_*.ddeb")

# The Debian package (cmake --build build --target package): the programs under /opt/ZOT/KVN-3
# and, beside them, what a Debian system looks for in its own places: the service unit in
# /lib/systemd/system, the manual pages in /usr/share/man/man8, the bash completion, the
# /usr/sbin link to the fence agent, the copyright file and changelog in /usr/share/doc and the
# package's lintian override. The same target builds the debug-symbols package
# kvn3-fencing-dbgsym (.ddeb) and ships the programs stripped (cmake/package_dbgsym.cmake).
#
# Those system files form the component "system", left out of a plain "cmake --install" (which
# stays within its prefix); the package takes every component.

set(KVN3_PREFIX /opt/ZOT/KVN-3)
# The programs look for their files under the prefix the tree was configured with
# (common/kvn3_install_paths.h.in); the package puts them under KVN3_PREFIX.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL KVN3_PREFIX)
    message(WARNING "The package installs under ${KVN3_PREFIX}, but the programs are built for "
                    "${CMAKE_INSTALL_PREFIX}: configure with the default prefix to package them")
endif()
# The debug-symbols package holds what the compiler wrote: debug information only in the build
# types that ask for it (the default is RelWithDebInfo).
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    set(kvn3_debug_info 1)
else()
    set(kvn3_debug_info 0)
    message(WARNING "Build type ${CMAKE_BUILD_TYPE} has no debug information: the package's "
                    "kvn3-fencing-dbgsym will hold symbol tables only")
endif()

# The package's version is the top entry of its changelog (as dpkg-parsechangelog reads it):
# UPSTREAM-REVISION, UPSTREAM being the programs' own version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog kvn3_changelog_top LIMIT_COUNT 1)
if(NOT kvn3_changelog_top MATCHES "^kvn3-fencing \\(([0-9][0-9.]*)-([0-9A-Za-z.+~]+)\\) ")
    message(FATAL_ERROR "packaging/debian/changelog: no UPSTREAM-REVISION version in "
                        "\"${kvn3_changelog_top}\"")
endif()
set(kvn3_upstream_version ${CMAKE_MATCH_1})
set(kvn3_debian_revision ${CMAKE_MATCH_2})

# The manual pages, compressed the way Debian ships them.
set(KVN3_MAN_PAGES vorl quickstop kvncdb)
if(TARGET fence_kvn3)
    list(APPEND KVN3_MAN_PAGES fence_kvn3)
endif()
set(kvn3_man_gz)
foreach(page ${KVN3_MAN_PAGES})
    set(src ${PROJECT_SOURCE_DIR}/man/${page}.8)
    if(NOT EXISTS ${src})
        continue()
    endif()
    set(gz ${CMAKE_BINARY_DIR}/package/man8/${page}.8.gz)
    add_custom_command(OUTPUT ${gz}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package/man8
                       COMMAND gzip -9 -n -c ${src} > ${gz}
                       DEPENDS ${src} VERBATIM)
    list(APPEND kvn3_man_gz ${gz})
endforeach()
add_custom_target(kvn3_man_pages ALL DEPENDS ${kvn3_man_gz})
install(FILES ${kvn3_man_gz} DESTINATION /usr/share/man/man8 COMPONENT system EXCLUDE_FROM_ALL)

# The package's documentation directory: the machine-readable copyright file and the changelog,
# compressed like the manual pages (no name or time stamp in the gzip header).
set(kvn3_changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz)
add_custom_command(OUTPUT ${kvn3_changelog_gz}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
                   COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                           > ${kvn3_changelog_gz}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(kvn3_changelog ALL DEPENDS ${kvn3_changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${kvn3_changelog_gz}
        DESTINATION /usr/share/doc/kvn3-fencing COMPONENT system EXCLUDE_FROM_ALL)
# The one lintian finding that is intended, with its reason (the file says it).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME kvn3-fencing COMPONENT system
        EXCLUDE_FROM_ALL)

# The unit with the package's fixed prefix, from the same template as the installed one.
set(CMAKE_INSTALL_PREFIX_SAVED ${CMAKE_INSTALL_PREFIX})
set(CMAKE_INSTALL_PREFIX ${KVN3_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/quickstop/quickstop.service.in
               ${CMAKE_BINARY_DIR}/package/quickstop.service @ONLY)
set(CMAKE_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX_SAVED})
install(FILES ${CMAKE_BINARY_DIR}/package/quickstop.service DESTINATION /lib/systemd/system
        COMPONENT system EXCLUDE_FROM_ALL)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/vorl
        DESTINATION /usr/share/bash-completion/completions COMPONENT system EXCLUDE_FROM_ALL)

if(TARGET fence_kvn3)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package/sbin)
    file(CREATE_LINK ${KVN3_PREFIX}/sbin/fence_kvn3 ${CMAKE_BINARY_DIR}/package/sbin/fence_kvn3
         SYMBOLIC)
    install(FILES ${CMAKE_BINARY_DIR}/package/sbin/fence_kvn3 DESTINATION /usr/sbin
            COMPONENT system EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvn3-fencing)
set(CPACK_PACKAGE_VERSION ${kvn3_upstream_version})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${kvn3_debian_revision})
set(CPACK_KVN3_DEB_VERSION ${kvn3_upstream_version}-${kvn3_debian_revision})
set(CPACK_PACKAGE_VENDOR Marrowgate)
set(CPACK_PACKAGE_CONTACT "KVN-3 maintainers <kvn3@marrowgate.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "disc fencing with SCSI-3 persistent reservations")
# The extended description as lintian wants it: lines of at most 80 characters with the leading
# blank the control file adds.
set(CPACK_PACKAGE_DESCRIPTION
    "vorl registers, reserves, takes and releases SCSI-3 persistent reservations
on plain and device-mapper multipath discs; quickstop reboots the node at once
when it loses a reservation; kvncdb keeps their settings. The watchdog is
installed but neither enabled nor started.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KVN3_PREFIX})
set(CPACK_SET_DESTDIR OFF)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
# The programs are stripped, and their debug symbols packaged, by make-dbgsym rather than by
# CPack: CPack's own debug-symbols package (CPACK_DEBIAN_DEBUGINFO_PACKAGE, CMake 3.25) lists
# build-machine paths in its md5sums and carries neither copyright nor changelog.
set(CPACK_STRIP_FILES OFF)
set(CPACK_KVN3_MAKE_DBGSYM ${PROJECT_SOURCE_DIR}/packaging/debian/make-dbgsym)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_dbgsym.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(APPEND CPACK_COMPONENTS_ALL system)
list(REMOVE_DUPLICATES CPACK_COMPONENTS_ALL)
# The lab's own programs (bench/) go only into the lab VM's image.
list(REMOVE_ITEM CPACK_COMPONENTS_ALL lab)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vorl-mp loads the multipath library and libudev when a command meets a multipath disc.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "multipath-tools, libudev1")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# The package built from this tree, its contents checked, installed and removed inside a private
# namespace (label "package"; root). Sanitizer builds are not packaged.
if(VORL_TESTS AND NOT VORL_SANITIZE)
    if(TARGET fence_kvn3)
        set(kvn3_with_fence 1)
    else()
        set(kvn3_with_fence 0)
    endif()
    set(kvn3_package_dir ${CMAKE_BINARY_DIR}/package-test)
    add_test(NAME package_build
             COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
                     -B ${kvn3_package_dir})
    set_tests_properties(package_build PROPERTIES FIXTURES_SETUP kvn3_package LABELS package
                         TIMEOUT 300)
    add_test(NAME package_install_remove
             COMMAND ${PROJECT_SOURCE_DIR}/test/package/package_test.sh ${kvn3_package_dir}
                     ${kvn3_with_fence})
    set_tests_properties(package_install_remove PROPERTIES FIXTURES_REQUIRED kvn3_package
                         LABELS package SKIP_RETURN_CODE 77 TIMEOUT 300)
    # lintian over the package and its debug symbols: no error or warning, and no override but
    # the agreed one.
    add_test(NAME package_lintian
             COMMAND ${PROJECT_SOURCE_DIR}/test/package/lintian_test.sh ${kvn3_package_dir})
    set_tests_properties(package_lintian PROPERTIES FIXTURES_REQUIRED kvn3_package
                         LABELS package TIMEOUT 600)
    # The stripped programs, still hardened, and their debug symbols.
    set(kvn3_hardened 0)
    if(VORL_HARDEN)
        set(kvn3_hardened 1)
    endif()
    set(kvn3_fortified 1)
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
        set(kvn3_fortified 0)
    endif()
    add_test(NAME package_debug_symbols
             COMMAND ${PROJECT_SOURCE_DIR}/test/package/debug_symbols_test.sh ${kvn3_package_dir}
                     ${kvn3_hardened} ${kvn3_fortified} ${kvn3_debug_info})
    set_tests_properties(package_debug_symbols PROPERTIES FIXTURES_REQUIRED kvn3_package
                         LABELS package TIMEOUT 300)
endif()

if(VORL_TESTS)
    # The manual pages, as mandoc checks them (warnings count as failures).
    file(GLOB kvn3_man_sources ${PROJECT_SOURCE_DIR}/man/*.8)
    foreach(src ${kvn3_man_sources})
        get_filename_component(page ${src} NAME_WE)
        add_test(NAME man_lint_${page} COMMAND mandoc -T lint -W warning ${src})
    endforeach()
    # The bash completion of vorl.
    add_test(NAME bash_completion_vorl
             COMMAND bash ${PROJECT_SOURCE_DIR}/test/package/completion_test.sh
                     ${PROJECT_SOURCE_DIR}/packaging/bash-completion/vorl)
endif()

# Installing like any Linux desktop program (included by CMakeLists.txt for
# the Linux trees): `cmake --install <tree> --prefix P` puts the programs, the
# desktop entry, the .tnw file type, the icons and the manual pages under P,
# and `cpack` in the tree makes a Debian package from the same install step.
include(GNUInstallDirs)

set(TNW_INSTALL_ID tarnwick) # the desktop entry's, the file type's and the icon's name
set(TNW_ICON_SIDES 16 22 24 32 48 64 128 256 512)
set(TNW_INSTALL_GENERATED ${CMAKE_BINARY_DIR}/generated/install)

# ---- Icons ------------------------------------------------------------------------------
# Drawn by the window icon's own code (src/platform/app_icon.cpp) at the sizes
# of the hicolor theme.
add_executable(tnw-icon-png tools/icon_png.cpp src/platform/app_icon.cpp)
target_include_directories(tnw-icon-png PRIVATE src)
target_include_directories(tnw-icon-png SYSTEM PRIVATE ${TNW_STB_INCLUDE_DIR})
target_link_libraries(tnw-icon-png PRIVATE tnw_warnings ${TNW_STB_LIBRARY})
set(tnw_icon_files "")
foreach(side ${TNW_ICON_SIDES})
    list(APPEND tnw_icon_files ${TNW_INSTALL_GENERATED}/icons/${side}x${side}/apps/${TNW_INSTALL_ID}.png)
endforeach()
add_custom_command(
    OUTPUT ${tnw_icon_files}
    COMMAND tnw-icon-png ${TNW_INSTALL_GENERATED}/icons ${TNW_INSTALL_ID} ${TNW_ICON_SIDES}
    DEPENDS tnw-icon-png
    COMMENT "Drawing the application icon"
    VERBATIM)

# ---- Manual pages -------------------------------------------------------------------------
# Written in roff beside the code (docs/man); the version goes in here, and
# they are installed compressed, as Debian wants them.
set(tnw_man_files "")
foreach(page tnw tarnwick)
    configure_file(docs/man/${page}.1.in ${TNW_INSTALL_GENERATED}/man/${page}.1 @ONLY)
    add_custom_command(
        OUTPUT ${TNW_INSTALL_GENERATED}/man/${page}.1.gz
        COMMAND gzip -9 -n -f -k ${TNW_INSTALL_GENERATED}/man/${page}.1
        DEPENDS ${TNW_INSTALL_GENERATED}/man/${page}.1
        VERBATIM)
    list(APPEND tnw_man_files ${TNW_INSTALL_GENERATED}/man/${page}.1.gz)
endforeach()
add_custom_command(
    OUTPUT ${TNW_INSTALL_GENERATED}/changelog.gz
    COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/dist/changelog > ${TNW_INSTALL_GENERATED}/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/dist/changelog
    VERBATIM)
add_custom_target(tnw_install_files ALL DEPENDS ${tnw_icon_files} ${tnw_man_files}
                                                ${TNW_INSTALL_GENERATED}/changelog.gz)
if(TARGET usage_test)
    # Checks the pages against the programs' usage and the README.
    target_compile_definitions(usage_test PRIVATE TNW_MAN_DIR="${TNW_INSTALL_GENERATED}/man")
endif()

# ---- What is installed --------------------------------------------------------------------
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS tarnwick tnw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES dist/tarnwick.desktop RENAME ${TNW_INSTALL_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES dist/tarnwick.xml RENAME ${TNW_INSTALL_ID}.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
foreach(side ${TNW_ICON_SIDES})
    install(FILES ${TNW_INSTALL_GENERATED}/icons/${side}x${side}/apps/${TNW_INSTALL_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${side}x${side}/apps)
endforeach()
install(FILES ${tnw_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES dist/copyright ${TNW_INSTALL_GENERATED}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- The Debian package -------------------------------------------------------------------
# `cpack` in the tree writes tarnwick_<version>_<arch>.deb. No capability is
# granted at install time (see the README's privileges section).
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TNW_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TNW_DEB_ARCH)
    set(TNW_DEB_ARCH amd64)
endif()
set(TNW_PACKAGE_MAINTAINER "Tarnwick developers <tarnwick@example.org>" CACHE STRING
    "The Debian package's maintainer")
set(TNW_PACKAGE_FILE ${CMAKE_BINARY_DIR}/package/tarnwick_${PROJECT_VERSION}_${TNW_DEB_ARCH}.deb)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME tarnwick_${PROJECT_VERSION}_${TNW_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TNW_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TNW_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SDL opens OpenGL at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgl1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records a software build and shows it as a timeline")
# The summary above is the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarnwick records every process that starts or ends while a build runs:
its parent, program, command line, working directory, times, exit status
and the files it read and wrote, and for rustc compilations where the
compile time went. The window (tarnwick) shows the recording as a
zoomable timeline of processes; the command-line tool (tnw) records
builds from the terminal and summarises, lists and exports recordings.
.
Recording needs CAP_BPF and CAP_PERFMON (or root); the package grants
no capability: see tnw(1) for why and how to grant them.")
include(CPack)

# ---- The package's tests --------------------------------------------------------------------
# In the trees that make what is shipped (not the sanitizer tree): `ctest -L
# package` builds the package with cpack, then checks and unpacks it.
if(NOT TNW_SANITIZE)
    add_test(NAME package.build COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(package.build PROPERTIES FIXTURES_SETUP tnw_package LABELS package TIMEOUT 300)
    add_executable(package_test tests/package/package_test.cpp)
    target_include_directories(package_test PRIVATE tests)
    target_compile_definitions(package_test PRIVATE TNW_PACKAGE_FILE="${TNW_PACKAGE_FILE}"
                               TNW_PROJECT_VERSION="${PROJECT_VERSION}" TNW_CMAKE="${CMAKE_COMMAND}"
                               TNW_BUILD_DIR="${CMAKE_BINARY_DIR}")
    target_link_libraries(package_test PRIVATE tnw_core tnw_warnings GTest::gtest GTest::gtest_main)
    gtest_discover_tests(package_test DISCOVERY_TIMEOUT 60
                         PROPERTIES FIXTURES_REQUIRED tnw_package LABELS package RUN_SERIAL TRUE)
endif()

# The Windows tree (included by CMakeLists.txt when the toolchain targets
# Windows): the non-window half of the Windows program, tnw.exe, the Windows
# compiler wrapper it carries, and the Windows tests, which CTest runs under
# wine through tools/wine_run. Every layer below the window is linked into a
# program, so a backend function that is missing fails the build.

# Every program has the Unicode entry point wmain.
add_link_options(-municode)
target_link_libraries(tnw_os PUBLIC shell32 user32)
target_link_libraries(tnw_snoop PUBLIC advapi32)

# ---- Compiler wrapper ---------------------------------------------------------------
file(GLOB TNW_WRAPPER_SOURCES CONFIGURE_DEPENDS command-wrapper/*_win32.cpp)
add_executable(tnw-command-wrapper ${TNW_WRAPPER_SOURCES})
target_compile_options(tnw-command-wrapper PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tnw-command-wrapper PRIVATE tnw_warnings)

set(TNW_WRAPPER_IMAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/wrapper_image.cpp)
add_custom_command(
    OUTPUT ${TNW_WRAPPER_IMAGE_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:tnw-command-wrapper>
            -DOUTPUT=${TNW_WRAPPER_IMAGE_SOURCE} -DSYMBOL=g_wrapper_image
            -DHEADER=app/wrapper_image.h -P ${CMAKE_SOURCE_DIR}/tools/embed_file.cmake
    DEPENDS tnw-command-wrapper ${CMAKE_SOURCE_DIR}/tools/embed_file.cmake
    COMMENT "Embedding the compiler wrapper"
    VERBATIM)
add_library(tnw_wrapper_image STATIC ${TNW_WRAPPER_IMAGE_SOURCE})
target_include_directories(tnw_wrapper_image PUBLIC src)
target_link_libraries(tnw_wrapper_image PRIVATE tnw_warnings)

# ---- The command-line tool ----------------------------------------------------------
# The application files that recording without a window needs; the window's
# own files (and its signal handling) belong to the window half.
set(TNW_APP_CLI_SOURCES game.cpp message_box.cpp terminal_mode.cpp terminal_record.cpp
    tnw_report.cpp)
list(TRANSFORM TNW_APP_CLI_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/app/)
file(GLOB TNW_APP_CLI_BACKENDS CONFIGURE_DEPENDS src/app/game_win32.cpp
     src/app/terminal_record_win32.cpp)
add_library(tnw_app_cli STATIC ${TNW_APP_CLI_SOURCES} ${TNW_APP_CLI_BACKENDS})
target_include_directories(tnw_app_cli PUBLIC src)
target_compile_options(tnw_app_cli PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tnw_app_cli PRIVATE tnw_warnings PUBLIC tnw_core tnw_wrapper_image tnw_program_version)

add_executable(tnw src/app/tnw_main.cpp src/app/tnw_entry_win32.cpp)
target_link_libraries(tnw PRIVATE tnw_app_cli tnw_warnings)
target_compile_options(tnw PRIVATE -fno-exceptions -fno-rtti)

# ---- Tests under wine -----------------------------------------------------------------
# GoogleTest from the sources Debian's libgtest-dev installs, built with the
# cross compiler.
set(TNW_GTEST_ROOT /usr/src/googletest/googletest)
add_library(tnw_gtest STATIC ${TNW_GTEST_ROOT}/src/gtest-all.cc)
target_include_directories(tnw_gtest SYSTEM PUBLIC ${TNW_GTEST_ROOT}/include
                           PRIVATE ${TNW_GTEST_ROOT})

enable_testing()
set(TNW_WINE_RUN ${CMAKE_SOURCE_DIR}/tools/wine_run)
set(TNW_WINE_STATE ${CMAKE_BINARY_DIR}/wine)
# One wine session (display, prefix, server) for the whole test run.
add_test(NAME windows.session_start COMMAND ${TNW_WINE_RUN} start ${TNW_WINE_STATE})
add_test(NAME windows.session_stop COMMAND ${TNW_WINE_RUN} stop ${TNW_WINE_STATE})
set_tests_properties(windows.session_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(windows.session_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)

function(tnw_wine_test name)
    add_test(NAME windows.${name} COMMAND ${TNW_WINE_RUN} exec ${TNW_WINE_STATE} ${ARGN})
    set_tests_properties(windows.${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()

# The entry every test program shares, compiled once.
add_library(tnw_windows_test_main STATIC tests/windows/windows_test_main.cpp)
target_include_directories(tnw_windows_test_main PRIVATE tests)
target_link_libraries(tnw_windows_test_main PRIVATE tnw_warnings PUBLIC tnw_core tnw_gtest)

file(GLOB TNW_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS tests/windows/*_test.cpp)
foreach(source ${TNW_WINDOWS_TEST_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_include_directories(${name} PRIVATE tests)
    target_link_libraries(${name} PRIVATE tnw_windows_test_main tnw_core tnw_warnings tnw_gtest)
    # g++ 12 at -O3 reports overlapping copies inside std::string's
    # operator+ that cannot happen (a known false positive).
    target_compile_options(${name} PRIVATE -Wno-restrict)
    target_compile_definitions(${name} PRIVATE TNW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    tnw_wine_test(${name} $<TARGET_FILE:${name}>)
endforeach()
if(TARGET os_wrapper_win32_test)
    target_link_libraries(os_wrapper_win32_test PRIVATE tnw_wrapper_image)
endif()
if(TARGET command_wrapper_win32_test)
    target_compile_definitions(command_wrapper_win32_test PRIVATE
                               TNW_WRAPPER_PATH="$<TARGET_FILE:tnw-command-wrapper>")
    add_dependencies(command_wrapper_win32_test tnw-command-wrapper)
endif()

# tnw.exe against the Linux tool on the same recordings and profiles, when the
# tree is told where a Linux build's tnw is.
set(TNW_LINUX_TOOL "" CACHE FILEPATH "A Linux build's tnw, to compare tnw.exe's output with")
if(TNW_LINUX_TOOL)
    tnw_wine_test(tnw_output_matches_linux ${CMAKE_SOURCE_DIR}/tests/windows/compare_tnw_output
                  $<TARGET_FILE:tnw> ${TNW_LINUX_TOOL} ${CMAKE_SOURCE_DIR})
endif()
if(TARGET terminal_record_win32_test)
    target_link_libraries(terminal_record_win32_test PRIVATE tnw_app_cli)
endif()
if(TARGET tnw_win32_test)
    target_compile_definitions(tnw_win32_test PRIVATE TNW_PATH="$<TARGET_FILE:tnw>")
    add_dependencies(tnw_win32_test tnw)
endif()
if(TARGET os_launch_win32_test)
    # The reference base64 and decoding of the fake PowerShell.
    target_link_libraries(os_launch_win32_test PRIVATE crypt32)
endif()

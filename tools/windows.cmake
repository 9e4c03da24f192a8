# The Windows tree (included by CMakeLists.txt when the toolchain targets
# Windows): the window program tarnwick.exe, the command-line tool tnw.exe,
# the Windows compiler wrapper they carry, and the Windows tests, which CTest
# runs under wine through tools/wine_run. Every layer is linked into a
# program, so a backend function that is missing fails the build.

# Every program has the Unicode entry point wmain.
add_link_options(-municode)
target_link_libraries(tnw_os PUBLIC shell32 user32)
target_link_libraries(tnw_snoop PUBLIC advapi32)

# ---- Compiler wrapper ---------------------------------------------------------------
file(GLOB TNW_WRAPPER_SOURCES CONFIGURE_DEPENDS command-wrapper/*_win32.cpp)
tnw_wrapper_program("${TNW_WRAPPER_SOURCES}")

# ---- The command-line tool ----------------------------------------------------------
# The application files that recording without a window needs; the window's
# own files (and its signal handling) belong to the window half.
set(TNW_APP_CLI_SOURCES build_view.cpp game.cpp message_box.cpp terminal_mode.cpp terminal_record.cpp
    tnw_report.cpp)
list(TRANSFORM TNW_APP_CLI_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/app/)
file(GLOB TNW_APP_CLI_BACKENDS CONFIGURE_DEPENDS src/app/game_win32.cpp
     src/app/terminal_record_win32.cpp src/app/ending_win32.cpp)
add_library(tnw_app_cli STATIC ${TNW_APP_CLI_SOURCES} ${TNW_APP_CLI_BACKENDS})
target_include_directories(tnw_app_cli PUBLIC src)
target_compile_options(tnw_app_cli PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tnw_app_cli PRIVATE tnw_warnings PUBLIC tnw_core tnw_wrapper_image tnw_program_version)

# Its manifest: the terminal's own rights, and long paths.
set(tnw_generated ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
    OUTPUT ${tnw_generated}/tnw_res.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tnw_generated}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${CMAKE_SOURCE_DIR}/src/app
            -i ${CMAKE_SOURCE_DIR}/src/app/tnw.rc -o ${tnw_generated}/tnw_res.o
    DEPENDS ${CMAKE_SOURCE_DIR}/src/app/tnw.rc ${CMAKE_SOURCE_DIR}/src/app/tnw.manifest
    COMMENT "Compiling the command-line tool's resources"
    VERBATIM)
add_executable(tnw src/app/tnw_main.cpp src/app/tnw_entry_win32.cpp ${tnw_generated}/tnw_res.o)
target_link_libraries(tnw PRIVATE tnw_app_cli tnw_warnings)
target_compile_options(tnw PRIVATE -fno-exceptions -fno-rtti)

# ---- The window program ---------------------------------------------------------------
# The GPU layer on Direct3D 11 with shaders compiled at start-up, the text
# layer with stb_truetype compiled from Debian's header and the Inter font
# carried in the program, and the Win32 window platform.
find_file(TNW_FONT_FILE Inter-Regular.otf PATHS /usr/share/fonts/opentype/inter
          /usr/share/fonts/truetype/inter NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(TNW_STB_INCLUDE_DIR stb_truetype.h PATHS /usr/include/stb NO_CMAKE_FIND_ROOT_PATH REQUIRED)
tnw_font_source(TNW_FONT_SOURCE ${TNW_FONT_FILE})
file(GLOB TNW_DRAW_SOURCES CONFIGURE_DEPENDS src/draw/*.cpp)
list(FILTER TNW_DRAW_SOURCES EXCLUDE REGEX "/gfx_gl\\.cpp$")
add_library(tnw_draw STATIC ${TNW_DRAW_SOURCES} ${TNW_FONT_SOURCE})
target_include_directories(tnw_draw PUBLIC src)
target_include_directories(tnw_draw SYSTEM PRIVATE ${TNW_STB_INCLUDE_DIR})
target_compile_options(tnw_draw PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tnw_draw PRIVATE tnw_warnings PUBLIC tnw_ui tnw_base d3d11 d3dcompiler_47)

add_library(tnw_platform STATIC src/platform/app_icon.cpp src/platform/app_win32.cpp)
target_include_directories(tnw_platform PUBLIC src)
target_compile_options(tnw_platform PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tnw_platform PRIVATE tnw_warnings PUBLIC tnw_base user32 gdi32 shell32)
target_link_libraries(tnw_os PUBLIC ole32 uuid)

# The window's application files beside those of the command-line tool.
file(GLOB TNW_APP_SOURCES CONFIGURE_DEPENDS src/app/*.cpp)
list(FILTER TNW_APP_SOURCES EXCLUDE REGEX "/(main|tnw_main|(tnw|tarnwick)_entry_[a-z0-9]+|program_version)\\.cpp$")
list(FILTER TNW_APP_SOURCES EXCLUDE REGEX "_linux\\.cpp$")
list(REMOVE_ITEM TNW_APP_SOURCES ${TNW_APP_CLI_SOURCES} ${TNW_APP_CLI_BACKENDS})
add_library(tnw_app STATIC ${TNW_APP_SOURCES})
target_compile_options(tnw_app PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tnw_app PRIVATE tnw_warnings PUBLIC tnw_app_cli tnw_draw tnw_platform)

# Resources: the icon "IDI_ICON", drawn by the platform's own icon code in a
# program built for this machine, and the manifest (administrator rights,
# per-monitor DPI awareness, common controls 6 for the file dialogs).
find_program(TNW_HOST_CXX NAMES c++ g++ REQUIRED)
set(generated ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
    OUTPUT ${generated}/tarnwick.ico
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${TNW_HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR}/src
            ${CMAKE_SOURCE_DIR}/tools/make_icon.cpp ${CMAKE_SOURCE_DIR}/src/platform/app_icon.cpp
            -o ${generated}/make_icon
    COMMAND ${generated}/make_icon ${generated}/tarnwick.ico
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_icon.cpp ${CMAKE_SOURCE_DIR}/src/platform/app_icon.cpp
    COMMENT "Drawing the program's icon"
    VERBATIM)
add_custom_command(
    OUTPUT ${generated}/tarnwick_res.o
    COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${generated} -I ${CMAKE_SOURCE_DIR}/src/app
            -i ${CMAKE_SOURCE_DIR}/src/app/tarnwick.rc -o ${generated}/tarnwick_res.o
    DEPENDS ${CMAKE_SOURCE_DIR}/src/app/tarnwick.rc ${CMAKE_SOURCE_DIR}/src/app/tarnwick.manifest
            ${generated}/tarnwick.ico
    COMMENT "Compiling the window program's resources"
    VERBATIM)

add_executable(tarnwick src/app/main.cpp src/app/tarnwick_entry_win32.cpp
               ${generated}/tarnwick_res.o)
target_link_libraries(tarnwick PRIVATE tnw_app tnw_warnings)
target_compile_options(tarnwick PRIVATE -fno-exceptions -fno-rtti)
# A GUI program: no console of its own (it attaches to its parent's).
target_link_options(tarnwick PRIVATE -mwindows)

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
    tnw_test_program(${name} ${source} tnw_windows_test_main tnw_gtest)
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

# The scene the Linux tree draws with OpenGL, drawn here with Direct3D 11.
add_executable(draw_scene_dump tests/draw/draw_scene_dump.cpp)
target_link_libraries(draw_scene_dump PRIVATE tnw_draw tnw_platform tnw_core tnw_warnings)

# tnw.exe against the Linux tool on the same recordings and profiles, and
# tarnwick.exe and the Direct3D 11 drawing against the Linux window and its
# OpenGL drawing, when the tree is told where a Linux build's tnw is (the
# Linux tarnwick and draw_scene_dump are beside it).
set(TNW_LINUX_TOOL "" CACHE FILEPATH "A Linux build's tnw, to compare tnw.exe's output with")
if(TNW_LINUX_TOOL)
    get_filename_component(linux_build ${TNW_LINUX_TOOL} DIRECTORY)
    tnw_wine_test(tnw_output_matches_linux ${CMAKE_SOURCE_DIR}/tests/windows/compare_tnw_output
                  $<TARGET_FILE:tnw> ${TNW_LINUX_TOOL} ${CMAKE_SOURCE_DIR})
    tnw_wine_test(draw_matches_linux ${CMAKE_SOURCE_DIR}/tests/windows/compare_scene_render
                  $<TARGET_FILE:draw_scene_dump> ${linux_build}/draw_scene_dump)
    tnw_wine_test(tarnwick_window ${CMAKE_SOURCE_DIR}/tests/windows/tarnwick_window_session
                  $<TARGET_FILE:tarnwick> ${linux_build}/tarnwick ${TNW_LINUX_TOOL}
                  ${CMAKE_SOURCE_DIR})
endif()
if(TARGET app_win32_test)
    target_link_libraries(app_win32_test PRIVATE tnw_platform)
endif()
if(TARGET gfx_d3d11_win32_test)
    target_link_libraries(gfx_d3d11_win32_test PRIVATE tnw_draw)
endif()
if(TARGET elevation_note_win32_test)
    target_link_libraries(elevation_note_win32_test PRIVATE tnw_app)
endif()
if(TARGET terminal_record_win32_test)
    target_link_libraries(terminal_record_win32_test PRIVATE tnw_app_cli)
endif()
if(TARGET ending_win32_test)
    target_link_libraries(ending_win32_test PRIVATE tnw_app)
endif()
if(TARGET tnw_win32_test)
    target_compile_definitions(tnw_win32_test PRIVATE TNW_PATH="$<TARGET_FILE:tnw>")
    add_dependencies(tnw_win32_test tnw)
endif()
if(TARGET os_launch_win32_test)
    # The reference base64 and decoding of the fake PowerShell.
    target_link_libraries(os_launch_win32_test PRIVATE crypt32)
endif()

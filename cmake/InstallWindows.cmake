# Installs the program on Windows as a folder that runs on a clean Windows: verumina.exe with the Qt
# libraries and the compiler's runtime beside it in bin/, Qt's plugins (the windows platform, the
# native style, the ICO reader for the window icon) in plugins/, and a qt.conf that points Qt there.
# CPack makes a ZIP of it (and an installer where NSIS is at hand):
#   cmake --build <dir> && cpack --config <dir>/CPackConfig.cmake -B <dir>
include(GNUInstallDirs)

install(TARGETS verumina RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_program(VERUMINA_WINDEPLOYQT windeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" NO_CACHE)
if(VERUMINA_WINDEPLOYQT OR TARGET Qt6::windeployqt)
  # A Qt installed on Windows brings its deploy tool, and Qt's deploy script runs it.
  qt_generate_deploy_app_script(TARGET verumina FILENAME_VARIABLE verumina_deploy_script)
  install(SCRIPT "${verumina_deploy_script}")
  if(MSVC)
    # windeployqt leaves the Visual C++ runtime to the system; bring it along.
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
    include(InstallRequiredSystemLibraries)
  endif()
else()
  # Cross-compiled (Qt 6.4 has no deploy tool for this case): the same layout, from CMake's own
  # dependency scan of the PE files, which the mingw objdump reads.
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${CMAKE_OBJDUMP}")

  install(TARGETS verumina RUNTIME_DEPENDENCY_SET verumina_dlls)
  foreach(pair "QWindowsIntegrationPlugin|platforms" "QWindowsVistaStylePlugin|styles" "QICOPlugin|imageformats")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 plugin)
    list(GET pair 1 folder)
    install(IMPORTED_RUNTIME_ARTIFACTS Qt6::${plugin} RUNTIME_DEPENDENCY_SET verumina_dlls
            LIBRARY DESTINATION plugins/${folder} RUNTIME DESTINATION plugins/${folder})
  endforeach()

  # The compiler's runtime DLLs (libstdc++, libgcc_s, libwinpthread) lie where the compiler says.
  set(verumina_runtime_dirs)
  foreach(dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(dir "${path}" DIRECTORY)
    list(APPEND verumina_runtime_dirs "${dir}")
  endforeach()
  # Everything else the binaries import is Windows' own.
  install(RUNTIME_DEPENDENCY_SET verumina_dlls
    DESTINATION ${CMAKE_INSTALL_BINDIR}
    DIRECTORIES "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" ${verumina_runtime_dirs}
    PRE_INCLUDE_REGEXES "^[Qq]t6" "^libstdc\\+\\+" "^libgcc_s" "^libwinpthread"
    PRE_EXCLUDE_REGEXES ".*")
  file(WRITE "${PROJECT_BINARY_DIR}/qt.conf" "[Paths]\nPrefix = ..\nPlugins = plugins\n")
  install(FILES "${PROJECT_BINARY_DIR}/qt.conf" DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION . RENAME COPYRIGHT.txt)

set(CPACK_PACKAGE_NAME verumina)
set(CPACK_PACKAGE_VENDOR "verumina developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sub-audio alpha-band sine tone player with a Japanese interface")
set(CPACK_PACKAGE_FILE_NAME verumina-${PROJECT_VERSION}-windows-x64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY verumina)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
# A Start-menu entry named as the windows are.
set(CPACK_PACKAGE_EXECUTABLES "verumina;ヴェルミナ")
find_program(VERUMINA_MAKENSIS makensis NO_CACHE)
if(VERUMINA_MAKENSIS)
  list(APPEND CPACK_GENERATOR NSIS)
  set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/resources/verumina.ico")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\verumina.exe")
  set(CPACK_NSIS_DISPLAY_NAME "ヴェルミナ")
  set(CPACK_NSIS_PACKAGE_NAME "ヴェルミナ")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
endif()
include(CPack)

# Installs the program on Windows as a folder that runs on a clean Windows: verumina.exe with the Qt
# libraries and the compiler's runtime beside it in bin/, Qt's plugins (the windows platform, the
# native style, the ICO reader for the window icon) in plugins/, and a qt.conf that points Qt there.
# CPack makes a ZIP of it:
#   cmake --build <dir> && cpack --config <dir>/CPackConfig.cmake -B <dir>
# and, where wixl is at hand (Debian: wixl, msitools), the target "msi" a Windows Installer package of
# the same files (cmake/windows/verumina.wxs):
#   cmake --build <dir> --target msi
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
  # Cross-compiled, Qt 6.4 has no deploy tool, and CMake's dependency scan looks for Windows' lower-case
  # DLL names, which a Linux file system does not match. So the same layout, listed: the program
  # imports Qt Core, Gui and Widgets and the compiler's runtime; the plugins need nothing more.
  # (scripts/test-windows starts the installed program under wine without any other search path.)
  install(IMPORTED_RUNTIME_ARTIFACTS Qt6::Core Qt6::Gui Qt6::Widgets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(pair "QWindowsIntegrationPlugin|platforms" "QWindowsVistaStylePlugin|styles" "QICOPlugin|imageformats")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 plugin)
    list(GET pair 1 folder)
    install(IMPORTED_RUNTIME_ARTIFACTS Qt6::${plugin}
            LIBRARY DESTINATION plugins/${folder} RUNTIME DESTINATION plugins/${folder})
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # MinGW's C++ runtime, where the compiler itself finds it.
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
      endif()
      install(FILES "${path}" DESTINATION ${CMAKE_INSTALL_BINDIR})
    endforeach()
  endif()
  file(WRITE "${PROJECT_BINARY_DIR}/qt.conf" "[Paths]\nPrefix = ..\nPlugins = plugins\n")
  install(FILES "${PROJECT_BINARY_DIR}/qt.conf" DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripping install (CPack's, or cmake --install --strip) strips only what this build made. The
  # libraries copied beside it carry their symbols: more than half of what the ZIP would hold.
  if(CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        file(GLOB_RECURSE libraries \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \${libraries} COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endif()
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
# The installer is the MSI below: CPack's NSIS installers are 32-bit programs, which this machine's
# 64-bit-only wine cannot run, so one could not be tested here.
include(CPack)

find_program(VERUMINA_WIXL wixl)
find_program(VERUMINA_WIXL_HEAT wixl-heat)
find_program(VERUMINA_MSIBUILD msibuild)
if(VERUMINA_WIXL AND VERUMINA_WIXL_HEAT AND VERUMINA_MSIBUILD)
  # The upgrade code is the program's for good: by it Windows finds an installed older version, which
  # a newer package removes before it installs itself. The product code is new with every version
  # (a major upgrade needs that) and the same for every build of one: derived from the version.
  set(verumina_upgrade_code 40491C34-4C6C-4420-80A4-BDC7B460739A)
  string(UUID verumina_product_code NAMESPACE ${verumina_upgrade_code}
         NAME "verumina ${PROJECT_VERSION}" TYPE SHA1 UPPER)
  set(verumina_msi ${PROJECT_BINARY_DIR}/verumina-${PROJECT_VERSION}-windows-x64.msi)
  # The files are the ZIP's: the same install, stripped.
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/msi
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${PROJECT_BINARY_DIR}/msi/stage --strip
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${PROJECT_BINARY_DIR}/msi/stage -DWORK_DIR=${PROJECT_BINARY_DIR}/msi
            -DOUTPUT=${verumina_msi} -DVERSION=${PROJECT_VERSION}
            -DUPGRADE_CODE=${verumina_upgrade_code} -DPRODUCT_CODE=${verumina_product_code}
            -DWXS=${PROJECT_SOURCE_DIR}/cmake/windows/verumina.wxs
            -DICON=${PROJECT_SOURCE_DIR}/resources/verumina.ico
            -DWIXL=${VERUMINA_WIXL} -DWIXL_HEAT=${VERUMINA_WIXL_HEAT} -DMSIBUILD=${VERUMINA_MSIBUILD}
            -P ${PROJECT_SOURCE_DIR}/cmake/windows/BuildMsi.cmake
    BYPRODUCTS ${verumina_msi}
    DEPENDS verumina
    COMMENT "Building verumina-${PROJECT_VERSION}-windows-x64.msi"
    VERBATIM)
endif()

# Installs the program as a desktop application: the binary, its menu entry, the icons for the
# icon theme, its AppStream description, and the copyright, changelog and manual page that a
# distribution package carries. Needs nothing from the test build.
include(GNUInstallDirs)

set(VERUMINA_APP_ID org.verumina.verumina)

install(TARGETS verumina RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/${VERUMINA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/${VERUMINA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The icon at every size resources/make-icon.py draws, into the icon theme; its 32-pixel image is the
# very one the windows carry.
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/verumina-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME verumina.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/verumina.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Debian wants these compressed with -9 and without a time stamp (-n), so that builds repeat.
set(verumina_gzipped)
foreach(pair "cmake/debian/changelog|changelog.gz" "resources/verumina.1|verumina.1.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${target}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_BINARY_DIR}/${target}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND verumina_gzipped ${PROJECT_BINARY_DIR}/${target})
endforeach()
add_custom_target(verumina_gzipped_docs ALL DEPENDS ${verumina_gzipped})

install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/verumina.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A stripping install (CPack's, or cmake --install --strip) also drops the compiler's .comment
# section, as Debian's own package builds do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/verumina\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Installation and packages.
#
# Both ship a README of their own for those who installed or unpacked them,
# made from package-README.md.in: what the package holds and how to start,
# without the build and test paths of the project's README.
#
# Windows: a ZIP with the client's, the simulator's and the checker's .exe and
# the README side by side, as an operator unpacks and runs them, with the
# checker's manual page as HTML and the Wireshark dissector in wireshark/
# with its manual beside it.
#
# Linux: the programs in bin/, the client's line editor module in
# lib/<multiarch>/talvow6client/, their manual pages (gzip-compressed) in share/man/man1/,
# and the README (with the simulator's manual beside it in simulator/ and the
# dissector's in wireshark/), the copyright file and the changelog in
# share/doc/talvow6client/, and the Wireshark dissector in Wireshark's global
# Lua plugin folder,
# lib/<multiarch>/wireshark/plugins/. `cmake --install` lays them out so under any
# prefix, the .tar.gz under its top folder and the Debian package
# (talvow6client) under /usr; the package's dependencies come from the
# binaries through dpkg-shlibdeps.

configure_file(cmake/package-README.md.in ${CMAKE_BINARY_DIR}/package-doc/README.md @ONLY)

if(WIN32)
  install(TARGETS talvoW6Client talvoW6Sim talvoW6Check RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/package-doc/README.md DESTINATION .)
  # The checker's manual page as a Windows user reads it: in a browser.
  find_program(TALVO_MANDOC mandoc REQUIRED DOC "Renders the checker's manual page as HTML")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/talvoW6Check.html
    COMMAND sh -c "\"$0\" -T html \"$1\" > \"$2\"" ${TALVO_MANDOC}
            ${PROJECT_SOURCE_DIR}/checker/talvoW6Check.1 ${CMAKE_BINARY_DIR}/talvoW6Check.html
    DEPENDS ${PROJECT_SOURCE_DIR}/checker/talvoW6Check.1
    COMMENT "Rendering talvoW6Check.1 as HTML"
    VERBATIM)
  add_custom_target(talvo_check_page ALL DEPENDS ${CMAKE_BINARY_DIR}/talvoW6Check.html)
  install(FILES ${CMAKE_BINARY_DIR}/talvoW6Check.html DESTINATION .)
  # The simulator's manual, where the README's link finds it, and the
  # picture of the web console that it shows.
  install(FILES simulator/README.md DESTINATION simulator)
  install(FILES simulator/web/console.png DESTINATION simulator/web)
  # For the user to copy into a Wireshark plugin folder (see the README), and
  # the dissector's manual, where the README's link finds it.
  install(FILES wireshark/talvo.lua wireshark/README.md DESTINATION wireshark)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  include(GNUInstallDirs)
  install(TARGETS talvoW6Client talvoW6Sim talvoW6Check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The client's line editor module, where the client looks for it.
  cmake_path(APPEND CMAKE_INSTALL_BINDIR ${TALVO_LINE_EDITOR_DIR}
             OUTPUT_VARIABLE _talvo_line_editor_dir)
  cmake_path(NORMAL_PATH _talvo_line_editor_dir)
  install(TARGETS talvo_line_editor LIBRARY DESTINATION ${_talvo_line_editor_dir})
  # Wireshark loads every Lua file of its global plugin folder at start-up:
  # lib/<multiarch>/wireshark/plugins/, as `tshark -G folders` names it.
  set(_talvo_wireshark_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
  cmake_path(NORMAL_PATH _talvo_wireshark_dir)
  install(FILES wireshark/talvo.lua DESTINATION ${_talvo_wireshark_dir})
  install(FILES ${CMAKE_BINARY_DIR}/package-doc/README.md cmake/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvow6client)
  # The simulator's manual, where the README's link finds it, and the
  # picture of the web console that it shows.
  install(FILES simulator/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvow6client/simulator)
  install(FILES simulator/web/console.png
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvow6client/simulator/web)
  # The dissector's manual, likewise (the dissector itself is in Wireshark's
  # plugin folder, above).
  install(FILES wireshark/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvow6client/wireshark)

  # The manual pages and the changelog are compressed as Debian installs them;
  # -n leaves the file's name and time out, so that the same text always gives
  # the same bytes.
  find_program(TALVO_GZIP gzip REQUIRED)
  set(_talvo_gz_dir ${CMAKE_BINARY_DIR}/compressed)
  set(_talvo_man_pages)
  foreach(file console/talvoW6Client.1 simulator/talvoW6Sim.1 checker/talvoW6Check.1
               cmake/changelog)
    get_filename_component(_name ${file} NAME)
    add_custom_command(OUTPUT ${_talvo_gz_dir}/${_name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_talvo_gz_dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${file} ${_talvo_gz_dir}/${_name}
      COMMAND ${TALVO_GZIP} -9 -n -f ${_talvo_gz_dir}/${_name}
      DEPENDS ${PROJECT_SOURCE_DIR}/${file}
      COMMENT "Compressing ${_name}"
      VERBATIM)
    if(_name MATCHES "[.]1$")
      list(APPEND _talvo_man_pages ${_talvo_gz_dir}/${_name}.gz)
    endif()
  endforeach()
  add_custom_target(talvo_compressed_docs ALL
    DEPENDS ${_talvo_man_pages} ${_talvo_gz_dir}/changelog.gz)
  install(FILES ${_talvo_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${_talvo_gz_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvow6client)

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_CONTACT "talvoW6Client developers <talvow6client@example.com>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "console client for the acquisition server of a Talvo W6 camera")
  # Lines of at most 80 characters, as Debian's control files want them.
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "talvoW6Client sends short typed commands to the TCP server that runs the\n"
    "acquisition code of a Talvo W6 camera with switchable lasers, and prints\n"
    "what each reply says in plain words. talvoW6Sim, the device simulator,\n"
    "stands in for that server, so that the client can be run, tested and\n"
    "rehearsed against on any machine. talvoW6Check tells whether a server\n"
    "works with the client, as the client reads its replies. A Wireshark\n"
    "dissector shows their messages in packet captures.")
  set(CPACK_DEBIAN_PACKAGE_NAME talvow6client)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
include(CPack)

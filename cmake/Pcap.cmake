# libpcap, with which the simulator reads packet captures: used where it is
# found (pkg-config's libpcap, or the library and its header), and a build
# without it refuses captures. TALVO_HAVE_PCAP says which; the target
# talvo_pcap links it. Linux only: libpcap reads the file through a stream
# of glibc's (read_stream_linux.cc).
option(TALVO_CAPTURES "Read packet captures with libpcap where it is found" ON)
set(TALVO_HAVE_PCAP OFF)
if(TALVO_CAPTURES AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND AND NOT CMAKE_CROSSCOMPILING)
    pkg_check_modules(TALVO_PC_PCAP QUIET libpcap>=1.9)
  endif()
  find_path(TALVO_PCAP_INCLUDE_DIR pcap/pcap.h HINTS ${TALVO_PC_PCAP_INCLUDE_DIRS})
  find_library(TALVO_PCAP_LIBRARY pcap HINTS ${TALVO_PC_PCAP_LIBRARY_DIRS})
  if(TALVO_PCAP_INCLUDE_DIR AND TALVO_PCAP_LIBRARY)
    set(TALVO_HAVE_PCAP ON)
    add_library(talvo_pcap INTERFACE)
    target_include_directories(talvo_pcap SYSTEM INTERFACE ${TALVO_PCAP_INCLUDE_DIR})
    target_link_libraries(talvo_pcap INTERFACE ${TALVO_PCAP_LIBRARY})
  endif()
endif()
if(TALVO_HAVE_PCAP)
  message(STATUS "Packet captures: read with ${TALVO_PCAP_LIBRARY}")
else()
  message(STATUS "Packet captures: not read (no libpcap; Debian package libpcap-dev)")
endif()

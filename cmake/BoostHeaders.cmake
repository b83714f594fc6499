# talvo_boost_headers: an interface target that gives Boost's header-only
# libraries (the HTTP parser) to the one source that uses them, as a SYSTEM
# include so that their warnings are not ours.
#
# The headers are reached through a folder in the build tree that holds only
# a link named boost to the host's Boost headers. A cross build cannot put the
# host's /usr/include on its include path (the host's C library headers would
# come with it); a native build gets the same single path.
if(TARGET talvo_boost_headers)
  return()
endif()

set(TALVO_BOOST_HEADERS /usr/include/boost
    CACHE PATH "Boost's headers (Debian package libboost-dev)")
if(NOT EXISTS ${TALVO_BOOST_HEADERS}/beast/http/parser.hpp)
  message(FATAL_ERROR "No Boost.Beast headers in ${TALVO_BOOST_HEADERS} "
                      "(Debian package libboost-dev)")
endif()

set(_talvo_boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${_talvo_boost_include})
file(CREATE_LINK ${TALVO_BOOST_HEADERS} ${_talvo_boost_include}/boost SYMBOLIC)

add_library(talvo_boost_headers INTERFACE)
target_include_directories(talvo_boost_headers SYSTEM INTERFACE ${_talvo_boost_include})
# Asio, which the parser's buffers come from, on Windows: the version of the
# system to build for (Windows 10), and no automatic linking to libraries.
if(WIN32)
  target_compile_definitions(talvo_boost_headers INTERFACE _WIN32_WINNT=0x0A00 BOOST_ALL_NO_LIB)
endif()

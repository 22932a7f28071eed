# Installs the build into a fresh prefix, checks the files an operator and a developer
# look for, compiles every public header on its own with only <prefix>/include on the
# include path, then builds the examples outside the tree through find_package(Telvo), and
# query_demo and a program using each public class through pkg-config. Run by CTest with
# BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE pc_files ${prefix}/*/telvo.pc)
file(GLOB_RECURSE config_files ${prefix}/*/TelvoConfig.cmake)
file(GLOB_RECURSE libraries ${prefix}/*/libtelvo.so)
foreach(expected
    bin/telvo-server bin/telvo-query lib/systemd/system/telvo-server.service
    include/telvo/telvo.h include/telvo/telvo_query.h include/telvo/errors.h
    include/telvo/failures.h include/telvo/telvo_export.h share/telvo/config/Property.ini)
  if(NOT EXISTS ${prefix}/${expected})
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
# Only telvo/ at the top of the include folder, and no generic folder names directly in it.
file(GLOB top_includes RELATIVE ${prefix}/include ${prefix}/include/*)
file(GLOB generic_folders ${prefix}/include/telvo/client ${prefix}/include/telvo/protocol)
if(NOT top_includes STREQUAL "telvo" OR generic_folders)
  message(FATAL_ERROR "unexpected include layout: ${top_includes} ${generic_folders}")
endif()

# Every public header (the Qt adapters' need Qt's include path) compiles on its own.
file(GLOB public_headers RELATIVE ${prefix}/include/telvo ${prefix}/include/telvo/*.h)
file(MAKE_DIRECTORY ${WORK_DIR}/headers)
foreach(header IN LISTS public_headers)
  file(WRITE ${WORK_DIR}/headers/${header}.cpp "#include <telvo/${header}>\n")
  run(c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I${prefix}/include
      ${WORK_DIR}/headers/${header}.cpp)
endforeach()
foreach(kind pc_files config_files libraries)
  list(LENGTH ${kind} n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one of ${kind}, found: ${${kind}}")
  endif()
endforeach()

# find_package(Telvo): every example, as its own project.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/external -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
execute_process(COMMAND ${WORK_DIR}/cmake-build/query_demo RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "usage: ")
  message(FATAL_ERROR "query_demo built against the install did not run: ${rc} ${err}")
endif()

# pkg-config: the compiler line a Makefile would use.
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs telvo)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
get_filename_component(lib_dir ${libraries} DIRECTORY)
run(c++ ${SOURCE_DIR}/examples/query_demo.cpp -o ${WORK_DIR}/query_demo_pc ${flags}
    -Wl,-rpath,${lib_dir})
execute_process(COMMAND ${WORK_DIR}/query_demo_pc RESULT_VARIABLE rc)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "query_demo built through pkg-config did not run: ${rc}")
endif()
run(c++ ${SOURCE_DIR}/tests/install/public_api/public_api_program.cpp -o ${WORK_DIR}/public_api
    ${flags} -Wl,-rpath,${lib_dir})
run(${WORK_DIR}/public_api)
file(REMOVE_RECURSE ${WORK_DIR})

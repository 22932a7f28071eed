# TTelvoVer: the file-transfer component and its version check.
add_library(telvo_client_ver STATIC ${CMAKE_CURRENT_LIST_DIR}/telvo_ver.cpp)
target_link_libraries(telvo_client_ver PUBLIC telvo_client_net)
telvo_warnings(telvo_client_ver)
add_library(telvo::client_ver ALIAS telvo_client_ver)

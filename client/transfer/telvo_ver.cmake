# TTelvoVer, the file-transfer component, and its transfer routines on the FTP engine; part
# of the transfer library so that libtelvo carries them.
target_sources(telvo_client_transfer PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/telvo_ver.cpp ${CMAKE_CURRENT_LIST_DIR}/telvo_ftp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_form.cpp)
target_link_libraries(telvo_client_transfer PUBLIC telvo_client_net telvo_client_connection)

# TTelvoVer tests: reply parsing, the version check against the real server, transfers
# against a real FTP server.
telvo_add_test(test_client_ver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ver_reply_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ver_check_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ftp_form_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ver_ftp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ver_transfer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pyftpd_server.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ftp_test_servers.cpp ${CMAKE_CURRENT_LIST_DIR}/ftp_hostile_test.cpp
  LIBS telvo_client_transfer telvo_test_harness telvo_test_support)

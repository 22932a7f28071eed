# libtelvo's public line: what applications see of the client library. Everything in the
# client libraries is compiled with hidden visibility; the classes and functions marked
# TELVO_EXPORT (telvo/telvo_export.h) are the library's dynamic symbols. The headers listed
# below are staged into <build>/include/telvo/ under their public names, with their includes
# rewritten to <telvo/...>; the internal headers they need follow under telvo/detail/. The
# build tree's examples and the installed tree use exactly the same staged headers.
include(GenerateExportHeader)

# Adding a public header: one line here, "<path in the source tree>=<name under telvo/>".
set(TELVO_PUBLIC_HEADERS
  telvo/version.h=version.h
  telvo/telvo_export.h=telvo_export.h
  protocol/errors.h=errors.h
  client/net/failures.h=failures.h
  client/net/host_list.h=host_list.h
  client/net/ui_hook.h=ui_hook.h
  client/connection/component.h=component.h
  client/connection/telvo_nector.h=telvo_nector.h
  client/dataset/dataset_errors.h=dataset_errors.h
  client/dataset/string_list.h=string_list.h
  client/dataset/params.h=params.h
  client/dataset/fields.h=fields.h
  client/dataset/dataset.h=dataset.h
  client/dataset/blob_stream.h=blob_stream.h
  client/dataset/telvo_dataset.h=telvo_dataset.h
  client/dataset/telvo_query.h=telvo_query.h
  client/dataset/telvo_table.h=telvo_table.h
  client/dataset/telvo_stored_proc.h=telvo_stored_proc.h
  client/dataset/library_info.h=library_info.h
  client/transfer/ftp_form.h=ftp_form.h
  client/transfer/telvo_ver.h=telvo_ver.h
  client/package/registry.h=registry.h
  client/package/name_property.h=name_property.h
  client/package/palette_bitmaps.h=palette_bitmaps.h)
# The Qt adapters (libtelvo-qt), under telvo/qt/; not part of the umbrella <telvo/telvo.h>.
set(TELVO_QT_PUBLIC_HEADERS
  client/qt/dataset_model.h=qt/dataset_model.h
  client/qt/name_list_model.h=qt/name_list_model.h
  client/qt/qt_hooks.h=qt/qt_hooks.h
  client/qt/ftp_progress_dialog.h=qt/ftp_progress_dialog.h)

if(NOT TARGET telvo)
  return()
endif()

generate_export_header(telvo BASE_NAME telvo
  EXPORT_FILE_NAME ${CMAKE_BINARY_DIR}/generated/telvo/telvo_export.h)
# Every library whose objects go into libtelvo.so. Tests and internal tools link these static
# libraries and keep seeing everything; hidden only changes the shared library's symbols.
set(telvo_bundled_libraries telvo telvo_protocol telvo_tls telvo_client_net
  telvo_client_connection telvo_client_dataset telvo_client_transfer telvo_client_package)
# A build that leaves some of them out (the fuzz targets) sets what it has.
foreach(library IN LISTS telvo_bundled_libraries)
  if(TARGET ${library})
    set_target_properties(${library} PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
endforeach()
if(TARGET telvo_tls)
  target_include_directories(telvo_tls PUBLIC $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/generated>)
endif()

set(telvo_staged_headers ${TELVO_PUBLIC_HEADERS})
if(TARGET telvo_qt)
  list(APPEND telvo_staged_headers ${TELVO_QT_PUBLIC_HEADERS})
endif()
set(TELVO_STAGED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
file(GLOB_RECURSE telvo_header_inputs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/protocol/*.h ${PROJECT_SOURCE_DIR}/client/*.h)
set(telvo_stage_stamp ${CMAKE_BINARY_DIR}/generated/public_headers.stamp)
add_custom_command(OUTPUT ${telvo_stage_stamp}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DGENERATED_DIR=${CMAKE_BINARY_DIR}/generated -DOUT_DIR=${TELVO_STAGED_INCLUDE_DIR}
          "-DPUBLIC=${telvo_staged_headers}" "-DQT_PUBLIC=${TELVO_QT_PUBLIC_HEADERS}"
          -DSTAMP=${telvo_stage_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/stage_public_headers.cmake
  DEPENDS ${telvo_header_inputs} ${CMAKE_BINARY_DIR}/generated/telvo/telvo_export.h
          ${CMAKE_BINARY_DIR}/generated/telvo/version.h
          ${PROJECT_SOURCE_DIR}/cmake/stage_public_headers.cmake
  COMMENT "Staging libtelvo's public headers" VERBATIM)
add_custom_target(telvo_public_headers DEPENDS ${telvo_stage_stamp})
add_dependencies(telvo telvo_public_headers)

# Applications see the staged headers only: <telvo/...>, never "client/..." or "protocol/...".
target_include_directories(telvo INTERFACE
  $<BUILD_INTERFACE:${TELVO_STAGED_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

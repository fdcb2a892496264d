# The message catalogue: one source table, from which the build writes the category files
# where the built program finds them (../share/krv beside bin/) and the signature table
# compiled into the driver. The echo catalogue, for the tests, prints each key with its
# conversions instead of the English text.
set(KRV_MESSAGE_TABLE ${CMAKE_SOURCE_DIR}/share/krv/messages.tsv)
set(KRV_CATALOGUE_ROOT ${CMAKE_BINARY_DIR}/share/krv)
set(KRV_ECHO_CATALOGUE_ROOT ${CMAKE_BINARY_DIR}/echo-catalogue)
set(KRV_SIGNATURES_CPP ${CMAKE_BINARY_DIR}/generated/message_signatures_table.cpp)

add_executable(krv_msggen ${CMAKE_SOURCE_DIR}/tools/msggen.cpp)
set_target_properties(krv_msggen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

add_custom_command(
  OUTPUT ${KRV_SIGNATURES_CPP} ${KRV_CATALOGUE_ROOT}/english.messages/krv2.99/krvGeneral.english.msg
         ${KRV_ECHO_CATALOGUE_ROOT}/english.messages/krv2.99/krvGeneral.english.msg
  COMMAND krv_msggen ${KRV_MESSAGE_TABLE} ${KRV_CATALOGUE_ROOT} ${KRV_SIGNATURES_CPP} ${KRV_ECHO_CATALOGUE_ROOT}
  DEPENDS krv_msggen ${KRV_MESSAGE_TABLE}
  COMMENT "Generating the message catalogue"
  VERBATIM)
add_custom_target(krv_catalogue DEPENDS ${KRV_SIGNATURES_CPP})

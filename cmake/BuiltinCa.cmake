# The CA certificate that verifies the target is build-time data of each deployment.
#   -DZELVAN_CA_CERT=/path/ca.pem (PEM or DER): that certificate is compiled in.
#   not given: a fresh demo CA is generated inside the build tree and compiled in; its key
#   stays in the build tree so the quick start and the tests can sign a local target.
set(ZELVAN_CA_CERT "" CACHE FILEPATH "CA certificate (PEM or DER) compiled into the daemon")

find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(CA_WORK_DIR ${CMAKE_BINARY_DIR}/builtin-ca)
file(MAKE_DIRECTORY ${CA_WORK_DIR})
set(CA_DER ${CA_WORK_DIR}/ca.der)

if(ZELVAN_CA_CERT)
  if(NOT EXISTS "${ZELVAN_CA_CERT}")
    message(FATAL_ERROR "ZELVAN_CA_CERT names a file that does not exist: ${ZELVAN_CA_CERT}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZELVAN_CA_CERT}")
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -inform PEM -in ${ZELVAN_CA_CERT} -outform DER -out ${CA_DER}
                  RESULT_VARIABLE pemResult OUTPUT_QUIET ERROR_QUIET)
  if(NOT pemResult EQUAL 0)
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -inform DER -in ${ZELVAN_CA_CERT} -outform DER -out ${CA_DER}
                    RESULT_VARIABLE derResult OUTPUT_QUIET ERROR_QUIET)
    if(NOT derResult EQUAL 0)
      message(FATAL_ERROR "ZELVAN_CA_CERT is neither a PEM nor a DER X.509 certificate: ${ZELVAN_CA_CERT}")
    endif()
  endif()
  set(ZELVAN_DEMO_CA OFF)
  message(STATUS "Built-in CA certificate: ${ZELVAN_CA_CERT}")
else()
  set(DEMO_KEY ${CA_WORK_DIR}/demo-ca.key)
  set(DEMO_PEM ${CA_WORK_DIR}/demo-ca.pem)
  if(NOT EXISTS ${DEMO_PEM} OR NOT EXISTS ${DEMO_KEY})
    execute_process(COMMAND ${OPENSSL_EXECUTABLE} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
                            -nodes -keyout ${DEMO_KEY} -out ${DEMO_PEM} -days 3650
                            -subj "/CN=zelvanproxy demo CA (build tree only)"
                            -addext "basicConstraints=critical,CA:TRUE"
                            -addext "keyUsage=critical,keyCertSign,cRLSign"
                    RESULT_VARIABLE demoResult OUTPUT_QUIET ERROR_QUIET)
    if(NOT demoResult EQUAL 0)
      message(FATAL_ERROR "could not generate the demo CA with ${OPENSSL_EXECUTABLE}")
    endif()
  endif()
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -in ${DEMO_PEM} -outform DER -out ${CA_DER}
                  RESULT_VARIABLE derResult OUTPUT_QUIET ERROR_QUIET)
  if(NOT derResult EQUAL 0)
    message(FATAL_ERROR "could not convert the demo CA to DER")
  endif()
  set(ZELVAN_DEMO_CA ON)
  set(ZELVAN_DEMO_CA_KEY ${DEMO_KEY})
  set(ZELVAN_DEMO_CA_PEM ${DEMO_PEM})
  message(STATUS "ZELVAN_CA_CERT not given: compiling in a DEMO CA generated at ${DEMO_PEM} "
                 "(its key stays in the build tree; never deploy this build)")
endif()

# A source that defines the built-in CA from a DER file; isDemo says whether it is a demo CA.
function(zelvan_write_builtin_ca derFile isDemo source)
  file(READ ${derFile} caHex HEX)
  string(LENGTH "${caHex}" caHexLength)
  math(EXPR caLength "${caHexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," caBytes "${caHex}")
  if(isDemo)
    set(caIsDemo true)
  else()
    set(caIsDemo false)
  endif()
  file(WRITE ${source}.new
  "// Generated at configure time from the deployment's CA certificate (DER).\n"
  "#include \"socketop/BuiltinCa.h\"\n\n"
  "const unsigned char builtinCaCertificate[] = {\n    ${caBytes}\n};\n"
  "const int builtinCaCertificateLength = ${caLength};\n"
  "const bool builtinCaIsDemo = ${caIsDemo};\n")
  configure_file(${source}.new ${source} COPYONLY)
endfunction()

zelvan_write_builtin_ca(${CA_DER} ${ZELVAN_DEMO_CA} ${CA_WORK_DIR}/BuiltinCa.cpp)

add_library(builtinca STATIC ${CA_WORK_DIR}/BuiltinCa.cpp)
target_include_directories(builtinca PUBLIC ${PROJECT_SOURCE_DIR}/src)

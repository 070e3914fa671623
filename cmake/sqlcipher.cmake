# SQLCipher, compiled from the amalgamation into a static library that the
# extension module and the tests link. The source is fetched (and verified)
# by scripts/fetch-sqlcipher.sh and kept out of git.
set(KOVRA_SQLCIPHER_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlcipher" CACHE PATH "SQLCipher amalgamation folder")

if(NOT EXISTS "${KOVRA_SQLCIPHER_DIR}/sqlite3.c")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlcipher.sh" "${KOVRA_SQLCIPHER_DIR}"
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "could not fetch the SQLCipher amalgamation")
  endif()
endif()

find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

add_library(sqlcipher STATIC "${KOVRA_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${KOVRA_SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher PRIVATE
  _GNU_SOURCE
  SQLITE_HAS_CODEC
  SQLCIPHER_CRYPTO_OPENSSL
  SQLITE_ENABLE_FTS5
  SQLITE_TEMP_STORE=2
  SQLITE_EXTRA_INIT=sqlcipher_extra_init
  SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
  # The library prints nothing: SQLCipher would otherwise log to stderr
  # (for example on every wrong key).
  SQLCIPHER_OMIT_LOG
  # A DELETE without WHERE removes rows one by one, so the update hook (which
  # keeps the in-memory vector copy in step) hears of every deleted row.
  SQLITE_OMIT_TRUNCATE_OPTIMIZATION)
target_compile_definitions(sqlcipher PUBLIC SQLITE_HAS_CODEC)
target_compile_options(sqlcipher PRIVATE -include stdint.h -w -O2)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto ${CMAKE_DL_LIBS} Threads::Threads m)
set_target_properties(sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)

#include "kovra.h"

#include "schema.h"
#include "text.h"

namespace kovra {

Kovra::Kovra(Connection conn) : vectors_(std::make_unique<EmbeddingIndex>()), conn_(std::move(conn)) {
  attach(conn_, *vectors_);
}

Result<Kovra> Kovra::open(std::string_view path, bool read_only) {
  const std::string file = is_valid_utf8(path) ? std::string(path) : std::string("kovra.db");
  KOVRA_ASSIGN(Connection conn, open_db(file, read_only));
  return Kovra(std::move(conn));
}

Result<Kovra> Kovra::open_in_memory() {
  KOVRA_ASSIGN(Connection conn, open_memory_db());
  return Kovra(std::move(conn));
}

namespace {

// Refused before the file is touched: an empty key would make SQLCipher
// leave a plain (here: empty) file, which then opens as a plain store.
Status check_key_not_empty(std::string_view key) {
  if (key.empty()) return KovraError::invalid_input("encryption key must not be empty");
  return {};
}

}  // namespace

Result<Kovra> Kovra::open_encrypted(const std::string& path, std::string_view key, bool read_only) {
  KOVRA_TRY(check_key_not_empty(key));
  KOVRA_ASSIGN(Connection conn, open_encrypted_db(path, key, read_only));
  Kovra store(std::move(conn));
  store.encrypted_ = true;
  return store;
}

Status Kovra::rekey(std::string_view new_key) {
  if (!encrypted_) {
    return KovraError::database("the store is not encrypted: only a store opened with a key can be re-keyed");
  }
  KOVRA_TRY(check_key_not_empty(new_key));
  return rekey_db(conn_, new_key);
}

}  // namespace kovra

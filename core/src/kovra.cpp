#include "kovra.h"

#include <sqlite3.h>

#include "schema.h"
#include "store/secure_delete.h"
#include "store/vector_cache.h"
#include "text.h"

namespace kovra {

namespace {

// The database's own file (a URI name resolved); empty for a database in
// memory or a temporary one.
std::string database_file(const Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

// A store opens with secure delete on (init_db); asked without, it is turned
// off for the connection and in the file's full-text indexes.
Status apply_secure_delete(Connection& conn, const OpenOptions& options) {
  if (options.secure_delete) return {};
  KOVRA_TRY(set_secure_delete_pragma(conn, false));
  return set_index_secure_delete(conn, false);
}

}  // namespace

Kovra::Kovra(Connection conn) : vectors_(std::make_unique<EmbeddingIndex>()), conn_(std::move(conn)) {
  attach(conn_, *vectors_);
}

Kovra::~Kovra() {
  if (vectors_ && conn_.raw() != nullptr) vectors_->save_copy(conn_);
}

Result<Kovra> Kovra::open(std::string_view path, const OpenOptions& options) {
  const std::string file = is_valid_utf8(path) ? std::string(path) : std::string("kovra.db");
  KOVRA_ASSIGN(Connection conn, open_db(file, options.read_only));
  KOVRA_TRY(apply_secure_delete(conn, options));
  Kovra store(std::move(conn));
  if (const std::string opened = database_file(store.conn_); !opened.empty()) {
    store.vectors_->keep_saved_copy_at(vector_cache_path(opened));
  }
  return store;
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

Result<Kovra> Kovra::open_encrypted(const std::string& path, std::string_view key, const OpenOptions& options) {
  KOVRA_TRY(check_key_not_empty(key));
  KOVRA_ASSIGN(Connection conn, open_encrypted_db(path, key, options.read_only));
  KOVRA_TRY(apply_secure_delete(conn, options));
  Kovra store(std::move(conn));
  store.encrypted_ = true;
  // A saved copy holds vectors in plain form: none is kept for an encrypted
  // store, and one left beside it (by the same file when it was plain) goes.
  if (const std::string opened = database_file(store.conn_); !opened.empty()) {
    remove_vector_cache(vector_cache_path(opened));
  }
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

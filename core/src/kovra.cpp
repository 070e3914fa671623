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

Result<Kovra> Kovra::open_encrypted(const std::string& path, std::string_view key, bool read_only) {
  KOVRA_ASSIGN(Connection conn, open_encrypted_db(path, key, read_only));
  return Kovra(std::move(conn));
}

Status Kovra::rekey(std::string_view new_key) { return rekey_db(conn_, new_key); }

}  // namespace kovra

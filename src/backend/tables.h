// The tables the REST interface serves: their columns and the JSON type each takes.
#pragma once

#include <string_view>
#include <vector>

namespace zuvra::backend {

enum class ColumnType { Uuid, Text, Bool, Int, Time };

struct Column {
  std::string_view name;
  ColumnType type;
};

struct TableDef {
  std::string_view name;
  std::vector<Column> columns;  // user_id first, updated_at last; both written by the service
};

// user_settings, mailing_list, remote_sessions.
const std::vector<TableDef>& rest_tables();
const TableDef* find_table(std::string_view name);
const Column* find_column(const TableDef& table, std::string_view name);

}  // namespace zuvra::backend

# The reference MCP server (Node, installed by the scripts from bench/mcp/reference's lockfile).
find_program(LIRVEX_NODE NAMES node nodejs)
target_compile_definitions(bench_mcp PRIVATE
  LIRVEX_NODE="${LIRVEX_NODE}"
  LIRVEX_MCP_REFERENCE="${CMAKE_CURRENT_LIST_DIR}/reference/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js")

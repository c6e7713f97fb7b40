# The reference MCP server (Node, installed by the scripts from bench/mcp/reference's lockfile).
find_program(LIRVEX_NODE NAMES node nodejs)
target_compile_definitions(bench_mcp PRIVATE
  LIRVEX_NODE="${LIRVEX_NODE}"
  LIRVEX_MCP_REFERENCE="${CMAKE_CURRENT_LIST_DIR}/reference/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js")

# The start-up stopwatch: C alone, so that the process that spawns the servers has loaded nothing else.
add_executable(bench_mcp_starter "${CMAKE_CURRENT_LIST_DIR}/starter.c")
add_dependencies(bench_mcp bench_mcp_starter)
target_compile_definitions(bench_mcp PRIVATE LIRVEX_MCP_STARTER="$<TARGET_FILE:bench_mcp_starter>")

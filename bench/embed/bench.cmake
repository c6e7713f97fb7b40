# A model of the all-MiniLM-L6-v2 shape with random weights (about 90 MB), made by the test model script.
find_program(LIRVEX_MODEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(LIRVEX_MODEL_PYTHON NAMES python3)
set(LIRVEX_FULL_MODEL_DIR "${PROJECT_BINARY_DIR}/bench_models/full")
add_custom_command(
  OUTPUT "${LIRVEX_FULL_MODEL_DIR}/model.onnx"
  COMMAND "${LIRVEX_MODEL_PYTHON}" "${PROJECT_SOURCE_DIR}/tests/fixtures/make_test_models.py" full "${LIRVEX_FULL_MODEL_DIR}"
  DEPENDS "${PROJECT_SOURCE_DIR}/tests/fixtures/make_test_models.py"
  COMMENT "Generating the full-size benchmark sentence model"
  VERBATIM)
add_custom_target(lirvex_full_model ALL DEPENDS "${LIRVEX_FULL_MODEL_DIR}/model.onnx")
add_dependencies(bench_embed lirvex_full_model)
target_compile_definitions(bench_embed PRIVATE LIRVEX_FULL_MODEL_DIR="${LIRVEX_FULL_MODEL_DIR}")
# It times the runtime directly, next to the embedder.
target_link_libraries(bench_embed PRIVATE lirvex::onnxruntime_headers)

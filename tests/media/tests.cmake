# The picture fixtures are written with stb_image_write and libwebp, which the program itself only opens in its
# image module.
if(TARGET test_media)
  target_link_libraries(test_media PRIVATE PkgConfig::STB PkgConfig::WEBP)
endif()

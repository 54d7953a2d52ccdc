# The page: `npm ci` when the lock file changes, the Vite build when its sources change, then
# the build output compiled into the asset table (vorn_web_assets). Without web/package.json
# the table is empty and everything else still builds.
set(VORN_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(VORN_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(VORN_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)

add_subdirectory(${PROJECT_SOURCE_DIR}/tools/embed_assets ${CMAKE_BINARY_DIR}/tools/embed_assets)

set(web_build_stamp)
if(EXISTS ${VORN_WEB_DIR}/package.json)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  # npm writes node_modules/.package-lock.json on every install; it stands for "installed".
  set(installed_stamp ${VORN_WEB_DIR}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${installed_stamp}
    COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${VORN_WEB_DIR}
    DEPENDS ${VORN_WEB_DIR}/package.json ${VORN_WEB_DIR}/package-lock.json
    COMMENT "Installing the page's packages"
    VERBATIM)

  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${VORN_WEB_DIR}/src/*)
  file(GLOB web_configs CONFIGURE_DEPENDS ${VORN_WEB_DIR}/*.ts ${VORN_WEB_DIR}/*.json
       ${VORN_WEB_DIR}/*.js ${VORN_WEB_DIR}/*.mjs ${VORN_WEB_DIR}/index.html)
  set(web_build_stamp ${CMAKE_BINARY_DIR}/web-dist.stamp)
  # Each build tree gets its own output, so two presets never write one folder.
  add_custom_command(
    OUTPUT ${web_build_stamp}
    COMMAND ${NPM_EXECUTABLE} run build --silent -- --outDir ${VORN_WEB_DIST} --emptyOutDir
            --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${web_build_stamp}
    WORKING_DIRECTORY ${VORN_WEB_DIR}
    DEPENDS ${installed_stamp} ${web_sources} ${web_configs}
    COMMENT "Building the page"
    VERBATIM)
endif()

add_custom_command(
  OUTPUT ${VORN_WEB_ASSETS_CPP}
  COMMAND vorn_embed_assets ${VORN_WEB_DIST} ${VORN_WEB_ASSETS_CPP}
  DEPENDS vorn_embed_assets ${web_build_stamp}
  COMMENT "Embedding the page"
  VERBATIM)

add_library(vorn_web_assets STATIC ${VORN_WEB_ASSETS_CPP})
target_link_libraries(vorn_web_assets PUBLIC vorn_backend)

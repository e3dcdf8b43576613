# Writes the build-information header. Run at every build by src/runtime/CMakeLists.txt with
# SOURCE_DIR, OUTPUT, VERSION and HOST set. The header (and so its build date) is rewritten when
# the commit, the state of the working tree (changed and new files), the host description or the
# version changes, so every build of a changed tree is stamped anew and an unchanged tree does
# not rebuild.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE commit RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(tree "")
if(NOT commit STREQUAL "unknown")
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain
                  OUTPUT_VARIABLE status ERROR_QUIET)
  execute_process(COMMAND git -C "${SOURCE_DIR}" diff HEAD
                  OUTPUT_VARIABLE diff ERROR_QUIET)
  if(NOT "${status}${diff}" STREQUAL "")
    string(SHA1 tree "${status}${diff}")
  endif()
endif()

function(c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

c_string(q_commit "${commit}")
c_string(q_host "${HOST}")
c_string(q_version "${VERSION}")
set(key "// key ${q_commit} ${tree} ${q_host} ${q_version}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" old_key LIMIT_COUNT 1 REGEX "^// key ")
  if(old_key STREQUAL key)
    return()
  endif()
endif()

set(distribution "unknown")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release pretty REGEX "^PRETTY_NAME=")
  if(pretty)
    string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" distribution "${pretty}")
  endif()
endif()
string(TIMESTAMP epoch "%s" UTC)
execute_process(COMMAND date -d "@${epoch}" "+%Y-%m-%d %H:%M:%S %z %Z"
                OUTPUT_VARIABLE date RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR date STREQUAL "")
  string(TIMESTAMP date "%Y-%m-%d %H:%M:%S +0000 UTC" UTC)
endif()
c_string(q_distribution "${distribution}")
c_string(q_date "${date}")

file(WRITE "${OUTPUT}.tmp" "${key}
#define FLX_BUILD_COMMIT ${q_commit}
#define FLX_BUILD_HOST ${q_host}
#define FLX_BUILD_DISTRIBUTION ${q_distribution}
#define FLX_BUILD_DATE ${q_date}
#define FLX_BUILD_VERSION ${q_version}
#define FLX_BUILD_TIME ${epoch}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

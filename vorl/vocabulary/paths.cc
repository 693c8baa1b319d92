#include "vocabulary/paths.h"

namespace vorl {

file_paths_t file_paths;

}  // namespace vorl

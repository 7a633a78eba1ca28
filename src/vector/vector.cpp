#include "vector/vector.h"

namespace quillor::vector {

void InitVectorRecords(platform::Machine&) {}

}  // namespace quillor::vector

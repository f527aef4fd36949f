// Prints the colour table, one level a line: "red green blue luminance".
// The batch tests compute their expected pixels from it.
#include "color_table.h"

#include <cstdio>

int main()
{
    build_color_table();
    for (int level = 0; level < 256; ++level)
        std::printf("%d %d %d %d\n", color_matrix[level][0], color_matrix[level][1],
                    color_matrix[level][2], color_matrix_luminance[level]);
    return 0;
}

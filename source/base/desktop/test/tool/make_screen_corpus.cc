// Writes the screen-content corpus as raw 32-bit ARGB pictures (blue, green, red, unused byte
// per pixel, rows top-down, no padding), one file per picture: <dir>/screen_<index>.argb.
//
// Usage: make_screen_corpus <dir> [count] [width] [height]

#include "base/desktop/test/screen_corpus.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <dir> [count] [width] [height]\n", argv[0]);
        return 2;
    }

    const std::string dir = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 30;
    const int width = argc > 3 ? std::atoi(argv[3]) : 1920;
    const int height = argc > 4 ? std::atoi(argv[4]) : 1080;
    if (count < 1 || count > 10000 || width < 16 || width > 8192 || height < 16 || height > 8192)
    {
        std::fprintf(stderr, "count, width or height out of range\n");
        return 2;
    }

    const base::test::ScreenCorpus corpus(base::Size(width, height));
    for (int i = 0; i < count; ++i)
    {
        const std::string path = dir + "/screen_" + std::to_string(i) + ".argb";
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
        {
            std::perror(path.c_str());
            return 1;
        }
        const std::vector<uint8_t> picture = corpus.picture(i);
        const bool ok = std::fwrite(picture.data(), 1, picture.size(), file) == picture.size();
        if (std::fclose(file) != 0 || !ok)
        {
            std::fprintf(stderr, "%s: write failed\n", path.c_str());
            return 1;
        }
    }
    std::printf("%d pictures of %dx%d written to %s\n", count, width, height, dir.c_str());
    return 0;
}

#ifndef UPDATER_DATA_TEXT_FORM_H
#define UPDATER_DATA_TEXT_FORM_H

#include <string>
#include <vector>

namespace updater::data {

// "[" and the elements' text forms separated by ", ", then "]".
template <typename T>
std::string listToString(const std::vector<T>& list)
{
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i)
    {
        if (i > 0)
            text += ", ";
        text += toString(list[i]);
    }
    return text + "]";
}

inline std::string boolToString(bool value)
{
    return value ? "true" : "false";
}

} // namespace updater::data

#endif // UPDATER_DATA_TEXT_FORM_H

#ifndef UPDATER_DATA_DISTRIBUTION_CONTENT_H
#define UPDATER_DATA_DISTRIBUTION_CONTENT_H

#include "updater/data/file.h"

#include <string>
#include <vector>

namespace updater::data {

// One record for every regular file at any depth below |folder|, in walk order (depth first,
// entries by name): its path relative to the folder, size, name and MD5. Folders contribute only
// their files; links and other special entries are not followed and not listed. A missing folder
// gives an empty list; a file that cannot be opened is listed with the digest of no bytes.
std::vector<File> readDistributionContent(const std::string& folder);

} // namespace updater::data

#endif // UPDATER_DATA_DISTRIBUTION_CONTENT_H

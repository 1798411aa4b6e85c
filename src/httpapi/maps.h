// Map routes: the mappings of game map names to images and display names, the map
// image folder, the known map names, the calibration of each map image, and the
// movement replay data of a recorded match (which carries its map's image and
// calibration). The logic lives in the matchdata package; these handlers read the
// request and answer JSON.
//
// Threading: the handlers keep no state and may run on any number of threads.
#pragma once

#include <memory>
#include <string>

#include "httpapi/matchdata.h"

namespace velmora::httpapi {

// Binds the map and movement replay handlers into the match data table. db and
// recorder may be null; resourceDir "" means no resource folder.
void bindMapRoutes(std::shared_ptr<database::DB> db, std::string resourceDir,
                   std::shared_ptr<matchstate::Session> recorder, MatchDataRoutes::Delegates& delegates);

}  // namespace velmora::httpapi

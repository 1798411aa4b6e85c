#include "httpapi/tournaments.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status TournamentRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi

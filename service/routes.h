// Route registration of the Library service: every API area adds its routes
// here, so start-up and the in-process tests serve the same table.

#ifndef OMBREL_SERVICE_ROUTES_H_
#define OMBREL_SERVICE_ROUTES_H_

#include "service/http/app.h"

namespace ombrel::service {

// Registers every /api/ route.
void register_api_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_ROUTES_H_

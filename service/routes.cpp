// Route registration of the Library service.

#include "service/routes.h"

#include "service/bootstrap.h"
#include "service/catalogue.h"
#include "service/documents.h"
#include "service/folder_metadata.h"
#include "service/folders.h"
#include "service/hosting.h"
#include "service/import/import.h"
#include "service/object_store_admin.h"
#include "service/ordering.h"
#include "service/registration.h"
#include "service/research/research.h"
#include "service/search/search.h"
#include "service/settings_keys.h"
#include "service/sync/sync.h"
#include "service/tree.h"

namespace ombrel::service {

// Hands the same App to each area's registration function in turn, so the routes served are the
// union of what these fifteen calls add, in the order listed. A new API area joins the table by
// adding its own registration call to this list.
void register_api_routes(App& app) {
  register_health_route(app);
  register_bootstrap_routes(app);
  register_tree_routes(app);
  register_catalogue_routes(app);
  register_folder_metadata_routes(app);
  register_search_routes(app);
  register_import_routes(app);
  register_folder_routes(app);
  register_ordering_routes(app);
  register_research_routes(app);
  register_settings_routes(app);
  register_registration_routes(app);
  register_object_store_admin_routes(app);
  register_sync_routes(app);
  register_document_routes(app);
}

}  // namespace ombrel::service

// Device registration and the e-mail allow-list: GET /api/auth/status,
// POST /api/auth/register, GET /api/admin/emails, POST /api/admin/add-email,
// DELETE /api/admin/remove-email.
//
// The database server decides who may register and keeps the allow-list;
// these routes carry the requests and keep the device's certificate and key.
// Registrations are serialised from making the key to installing the pair,
// and a pair is installed only when the issued certificate is for the new
// key and names the address (install_device_pair), so `client.crt` and the
// stored key always belong together.

#ifndef OMBREL_SERVICE_REGISTRATION_H_
#define OMBREL_SERVICE_REGISTRATION_H_

#include "service/http/app.h"

namespace ombrel::service {

void register_registration_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_REGISTRATION_H_

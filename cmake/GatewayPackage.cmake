# The gateway as a service: the package dazaraz-gateway (install component
# gateway) holds the systemd unit, /etc/dazaraz/gateway.toml (a conffile:
# the example, listening on this machine only) and the sysusers.d file of
# the system user the unit runs as. Its maintainer scripts, in
# packaging/dazaraz-gateway/, make that user (systemd-sysusers) and remove
# it on purge. Included by Packaging.cmake after dazaraz_deb_package is
# defined, only when the gateway is built.
if(NOT TARGET dazaraz_gateway)
  return()
endif()

# Installed under /usr (the package), the files go where Debian looks for
# them; under any other prefix, below that prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(gateway_unit_dir /lib/systemd/system)
else()
  set(gateway_unit_dir lib/systemd/system)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/dazaraz-gateway.service
  DESTINATION ${gateway_unit_dir} COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/dazaraz-gateway.toml
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/dazaraz RENAME gateway.toml COMPONENT gateway)
install(FILES ${packaging_dir}/dazaraz-gateway/dazaraz-gateway.sysusers
  DESTINATION lib/sysusers.d RENAME dazaraz-gateway.conf COMPONENT gateway)

dazaraz_deb_package(gateway dazaraz-gateway net
  "Modbus TCP and MQTT gateway of DAZARAZ as a systemd service" "${about}

This package runs dazaraz gateway as the systemd service
dazaraz-gateway.service (Type=notify, hardened): it holds the unit, the
configuration /etc/dazaraz/gateway.toml, listening on this machine only
until edited, and the system user dazaraz-gateway in the group dialout that
the unit runs as. The service is not enabled until the operator enables it."
  DEPENDS tools)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_ARCHITECTURE all)
# systemd-sysusers makes the user; userdel (passwd) removes it on purge.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "systemd, passwd")

# The gateway as a service: the package dazaraz-gateway (install component
# gateway) holds the systemd unit, /etc/dazaraz/gateway.toml (a conffile:
# the example, listening on this machine only) and the sysusers.d file of
# the system user the unit runs as. Its maintainer scripts make that user
# (systemd-sysusers) and remove it on purge. Included by Packaging.cmake
# before CPack, only when the gateway is built.
if(NOT TARGET dazaraz_gateway)
  return()
endif()
include(CPackComponent)

# Installed under /usr (the package), the files go where Debian looks for
# them; under any other prefix, below that prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(gateway_unit_dir /lib/systemd/system)
else()
  set(gateway_unit_dir lib/systemd/system)
endif()
set(gateway_package_dir ${CMAKE_CURRENT_LIST_DIR}/gateway-package)
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/dazaraz-gateway.service
  DESTINATION ${gateway_unit_dir} COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/dazaraz-gateway.toml
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/dazaraz RENAME gateway.toml COMPONENT gateway)
install(FILES ${gateway_package_dir}/dazaraz-gateway.sysusers
  DESTINATION lib/sysusers.d RENAME dazaraz-gateway.conf COMPONENT gateway)

list(APPEND CPACK_COMPONENTS_ALL gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME dazaraz-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_ARCHITECTURE all)
# systemd-sysusers makes the user; userdel (passwd) removes it on purge.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "systemd, passwd")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
  ${gateway_package_dir}/conffiles ${gateway_package_dir}/postinst
  ${gateway_package_dir}/prerm ${gateway_package_dir}/postrm)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
cpack_add_component(gateway DISPLAY_NAME "Gateway service" DEPENDS tools
  DESCRIPTION "The Modbus TCP / MQTT gateway of dazaraz as a systemd service: the unit dazaraz-gateway.service (Type=notify, hardened), the configuration /etc/dazaraz/gateway.toml, listening on this machine only until edited, and the system user dazaraz-gateway in the group dialout that the unit runs as.")

# Writes the installed files that name install paths (pkg-config files, the
# systemd unit) with the prefix in force when installing, and installs them.
# The variables KOV_* are set by the install step just before (dist/).

function(kov_full out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The names the templates use (@PREFIX@, @LIBDIR@, ...).
set(PREFIX "${CMAKE_INSTALL_PREFIX}")
kov_full(LIBDIR "${KOV_LIBDIR}")
kov_full(INCLUDEDIR "${KOV_INCLUDEDIR}")
kov_full(BINDIR "${KOV_BINDIR}")
set(VERSION "${KOV_VERSION}")
kov_full(unitdir "${KOV_SYSTEMD_UNIT_DIR}")

# Fills in template as KOV_DIST_OUT/name and installs the result into dest.
# A macro, so that file(INSTALL) records the file in the install manifest of
# this scope.
macro(kov_generate template name dest)
  configure_file("${KOV_DIST_SRC}/${template}" "${KOV_DIST_OUT}/${name}" @ONLY)
  file(INSTALL DESTINATION "${dest}" TYPE FILE FILES "${KOV_DIST_OUT}/${name}")
endmacro()

kov_generate(kov.pc.in kov.pc "${LIBDIR}/pkgconfig")
kov_generate(kov_th.pc.in kov_th.pc "${LIBDIR}/pkgconfig")
kov_generate(kovcached.service.in kovcached.service "${unitdir}")

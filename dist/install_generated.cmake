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

kov_full(libdir "${KOV_LIBDIR}")
kov_full(includedir "${KOV_INCLUDEDIR}")
kov_full(bindir "${KOV_BINDIR}")
kov_full(unitdir "${KOV_SYSTEMD_UNIT_DIR}")

# Copies template to KOV_DIST_OUT/name with @PREFIX@, @LIBDIR@, ... filled
# in, and installs the result into dest.  A macro, so that file(INSTALL)
# records the file in the install manifest of this scope.
macro(kov_generate template name dest)
  file(READ "${KOV_DIST_SRC}/${template}" text)
  foreach(pair "PREFIX;${CMAKE_INSTALL_PREFIX}" "LIBDIR;${libdir}" "INCLUDEDIR;${includedir}"
               "BINDIR;${bindir}" "VERSION;${KOV_VERSION}")
    list(GET pair 0 key)
    list(GET pair 1 value)
    string(REPLACE "@${key}@" "${value}" text "${text}")
  endforeach()
  file(WRITE "${KOV_DIST_OUT}/${name}" "${text}")
  file(INSTALL DESTINATION "${dest}" TYPE FILE FILES "${KOV_DIST_OUT}/${name}")
endmacro()

kov_generate(kov.pc.in kov.pc "${libdir}/pkgconfig")
kov_generate(kov_th.pc.in kov_th.pc "${libdir}/pkgconfig")
kov_generate(kovcached.service.in kovcached.service "${unitdir}")

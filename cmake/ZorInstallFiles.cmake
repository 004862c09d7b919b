# Files whose text names installed paths are written at install time, not at configure
# time: "cmake --install BUILD --prefix P" changes the prefix after the configuration, and
# a list or unit that named the configured prefix would point at files that are not there.

# zor_install_dir(OUT REL FULL): the folder as the install script must compute it. A folder
# under the prefix follows the install's prefix; one outside it (prefix /usr: /etc) is taken
# as configured.
function(zor_install_dir out rel full)
    if(IS_ABSOLUTE "${rel}" OR NOT full MATCHES "^${CMAKE_INSTALL_PREFIX}/")
        set(${out} "${full}" PARENT_SCOPE)
    else()
        set(${out} "\${CMAKE_INSTALL_PREFIX}/${rel}" PARENT_SCOPE)
    endif()
endfunction()

zor_install_dir(ZOR_INSTALL_BINDIR "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_FULL_BINDIR}")
zor_install_dir(ZOR_INSTALL_SYSCONFDIR "${CMAKE_INSTALL_SYSCONFDIR}" "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
zor_install_dir(ZOR_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/zor/plugins"
    "${CMAKE_INSTALL_FULL_LIBDIR}/zor/plugins")

# zor_install_configured(TEMPLATE DIR NAME [KEEP]): writes TEMPLATE to DIR/NAME at install
# time, with @ZOR_BINDIR@, @ZOR_SYSCONFDIR@ and @ZOR_PLUGINDIR@ the installed folders. DIR
# is one of the ZOR_INSTALL_* folders or a folder below one. KEEP leaves a file that is
# already there alone: it is configuration an administrator may have edited.
function(zor_install_configured template dir name)
    set(keep "")
    if(ARGN STREQUAL "KEEP")
        set(keep "EXISTS \"\${zor_dest}\"")
    endif()
    install(CODE "
        set(ZOR_BINDIR \"${ZOR_INSTALL_BINDIR}\")
        set(ZOR_SYSCONFDIR \"${ZOR_INSTALL_SYSCONFDIR}\")
        set(ZOR_PLUGINDIR \"${ZOR_INSTALL_PLUGINDIR}\")
        set(zor_dest \"\$ENV{DESTDIR}${dir}/${name}\")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${zor_dest}\")
        if(${keep})
            message(STATUS \"Kept (already there): \${zor_dest}\")
        else()
            message(STATUS \"Installing: \${zor_dest}\")
            configure_file(\"${template}\" \"\${zor_dest}\" @ONLY)
        endif()")
endfunction()

# Installs the files whose contents or places follow the install prefix.
# Runs at install time with the variables set by dist/CMakeLists.txt.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kavrel_sysconfdir /etc)
  set(kavrel_zsh_dir ${kavrel_datadir}/zsh/vendor-completions)
else()
  set(kavrel_sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
  set(kavrel_zsh_dir ${kavrel_datadir}/zsh/site-functions)
endif()

set(SYSCONFDIR ${kavrel_sysconfdir})
set(BINDIR ${CMAKE_INSTALL_PREFIX}/${kavrel_bindir})
configure_file(${kavrel_dist_src}/systemd/kavrel-mirror.service.in ${kavrel_dist_stage}/kavrel-mirror.service @ONLY)

file(INSTALL ${kavrel_dist_stage}/kavrel-mirror.service ${kavrel_dist_src}/systemd/kavrel-mirror.timer
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
file(INSTALL ${kavrel_dist_src}/systemd/mirror.args DESTINATION ${kavrel_sysconfdir}/kavrel)
if(EXISTS ${kavrel_docs_dir}/_kavrel)
  file(INSTALL ${kavrel_docs_dir}/_kavrel DESTINATION ${CMAKE_INSTALL_PREFIX}/${kavrel_zsh_dir})
endif()

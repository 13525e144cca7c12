# XML-Security-C built with Xalan-C (Debian's binary package has no XPath or
# XSLT transforms). tools/build-xml-security.sh builds Debian's source
# package of the installed release once per target into a per-user cache;
# this finds that build, or has the script make it, and gives the imported
# target XmlSecurity::XmlSecurity. Binaries find it through their RUNPATH;
# the install step puts it beside our libraries.
if(VELDORAN_IS_I386)
  set(veldoran_xmlsec_target i386)
else()
  set(veldoran_xmlsec_target x86_64)
endif()
set(VELDORAN_XMLSEC_PREFIX "" CACHE PATH
  "Prefix of an XML-Security-C built with Xalan-C (empty: the set-up's cached build)")
set(veldoran_xmlsec_prefix "${VELDORAN_XMLSEC_PREFIX}")
if(NOT veldoran_xmlsec_prefix)
  # Fast when the cache holds the build: the script only prints its prefix.
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tools/build-xml-security.sh ${veldoran_xmlsec_target}
    OUTPUT_VARIABLE veldoran_xmlsec_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "XML-Security-C with Xalan-C is not built; run tools/setup.sh")
  endif()
endif()
set(VELDORAN_XMLSEC_LIBRARY ${veldoran_xmlsec_prefix}/lib/libxml-security-c.so)
set(veldoran_xmlsec_config ${veldoran_xmlsec_prefix}/include/xsec/framework/XSECConfig.hpp)
if(NOT EXISTS ${VELDORAN_XMLSEC_LIBRARY} OR NOT EXISTS ${veldoran_xmlsec_config})
  message(FATAL_ERROR "no XML-Security-C under ${veldoran_xmlsec_prefix}")
endif()
file(STRINGS ${veldoran_xmlsec_config} veldoran_xmlsec_xalan REGEX "^#define XSEC_HAVE_XALAN 1")
if(NOT veldoran_xmlsec_xalan)
  message(FATAL_ERROR "XML-Security-C under ${veldoran_xmlsec_prefix} is built without Xalan-C")
endif()
message(STATUS "XML-Security-C with Xalan-C: ${VELDORAN_XMLSEC_LIBRARY}")
add_library(XmlSecurity::XmlSecurity SHARED IMPORTED)
set_target_properties(XmlSecurity::XmlSecurity PROPERTIES
  IMPORTED_LOCATION ${VELDORAN_XMLSEC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${veldoran_xmlsec_prefix}/include
  INTERFACE_LINK_LIBRARIES "PkgConfig::XERCES;PkgConfig::OPENSSL;xalan")

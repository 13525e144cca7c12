// The registrar: runs a registry script to register (create its keys and
// values) or to unregister (remove what it created). The script language:
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {GUID} = s 'Name'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Free'
//                   val Count = d '5'
//               }
//           }
//       }
//   }
//
// ForceRemove deletes the key's old tree on registration and the whole tree
// on unregistration; NoRemove keeps the key on unregistration; Delete removes
// a key on registration. %NAME% is replaced from the replacement list (the
// text put in with single quotes doubled), %% gives %.
#pragma once
#include <map>
#include <string>

#include "platform/com/types.h"

namespace morvik::com {

// The whole script is checked before anything is written, and it is written
// in one transaction: a failure leaves the registry as it was.
// E_INVALIDARG for a script that does not parse,
// the registry's failure as an HRESULT otherwise.
HRESULT runRegistryScript(const std::string& script, bool doRegister,
                          const std::map<std::string, std::string>& replacements);

}  // namespace morvik::com

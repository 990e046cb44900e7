# The LocalUser record and the void call that carries it, as Cap'n Proto sees them: the same fields
# as the record of idl/aai.idl, in its order, and a method answering nothing.
@0xccea4bd65dc828c0;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("frameworks::capnp_schema");

enum UserName {
  custom @0;
  administrator @1;
  keyOperator @2;
  operator @3;
  service @4;
}

struct LocalUser {
  # An optional integer is a union; an optional text is a null pointer when unset.
  id :union {
    unset @0 :Void;
    value @1 :Int32;
  }
  name @2 :UserName;
  customName @3 :Text;
  password @4 :Text;
  fullName @5 :Text;
  description @6 :Text;
  emailAddress @7 :Text;
  enabled @8 :Bool;
  useOtp @9 :Bool;
  networkEnabled @10 :Bool;
  samId @11 :Text;
}

interface UsersAndGroups {
  editUser @0 (user :LocalUser) -> ();
}

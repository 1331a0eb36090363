import { createRouter, createWebHistory } from 'vue-router'

// Every screen is its own chunk, fetched with its style sheet the first time its route is
// entered; the root bundle holds only the frame, the bridge and this table.
export const routes = [
  { path: '/', redirect: '/self-update' },
  {
    path: '/self-update',
    name: 'SelfUpdate',
    component: () => import('@/pages/SelfUpdate.vue'),
  },
  {
    path: '/library',
    name: 'Library',
    component: () => import('@/pages/Library.vue'),
  },
  {
    path: '/apps/:id',
    name: 'App',
    component: () => import('@/pages/AppFrame.vue'),
    redirect: (to) => ({ name: 'AppOverview', params: { id: to.params.id } }),
    children: [
      {
        path: 'overview',
        name: 'AppOverview',
        component: () => import('@/pages/AppOverview.vue'),
      },
      {
        path: 'sdk',
        name: 'AppSDK',
        component: () => import('@/pages/AppSDK.vue'),
      },
    ],
  },
  {
    path: '/:pathMatch(.*)*',
    name: 'NotFound',
    component: () => import('@/pages/NotFound.vue'),
  },
]

// The page uses the web view's real history, so paths carry no "#" and going back works.
export function createLauncherRouter(history = createWebHistory()) {
  return createRouter({ history, routes })
}
